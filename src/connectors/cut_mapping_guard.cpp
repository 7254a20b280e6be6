#include "connectors/cut_mapping_guard.hpp"

#include <signal.h>
#include <sys/mman.h>

#include <array>
#include <cstdint>
#include <mutex>

namespace keldane::connectors {

namespace {

struct Guarded {
  std::atomic<bool> taken{false};
  // Set last, cleared first: the handler reads the rest only where it is set.
  std::atomic<std::uintptr_t> start{0};
  std::atomic<std::size_t> size{0};
  std::atomic<std::atomic<bool>*> cut{nullptr};
};

// A -shm region per connection and a few per log: far more than readers open at once.
std::array<Guarded, 512> guarded;
struct sigaction before {};
std::once_flag installed;

// Async-signal-safe: atomics and mmap only.
void on_bus_error(int signal, siginfo_t* info, void* context) {
  const auto address = reinterpret_cast<std::uintptr_t>(info->si_addr);
  for (Guarded& entry : guarded) {
    const std::uintptr_t start = entry.start.load(std::memory_order_acquire);
    if (start == 0 || address < start || address - start >= entry.size.load(std::memory_order_relaxed)) continue;
    void* at = ::mmap(reinterpret_cast<void*>(start), entry.size.load(std::memory_order_relaxed),
                      PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
    if (at == MAP_FAILED) break;
    if (std::atomic<bool>* cut = entry.cut.load(std::memory_order_relaxed)) cut->store(true, std::memory_order_release);
    return;
  }
  // Not a guarded mapping: as it would have been handled without this guard.
  if ((before.sa_flags & SA_SIGINFO) != 0 && before.sa_sigaction != nullptr) {
    before.sa_sigaction(signal, info, context);
  } else if (before.sa_handler != SIG_DFL && before.sa_handler != SIG_IGN && before.sa_handler != nullptr) {
    before.sa_handler(signal);
  } else {
    // The faulting access runs again on return, and now ends the process as it would have.
    ::signal(SIGBUS, SIG_DFL);
  }
}

void install() {
  struct sigaction action {};
  action.sa_sigaction = on_bus_error;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGBUS, &action, &before);
}

}  // namespace

bool guard_mapping(void* start, std::size_t size, std::atomic<bool>* cut) {
  std::call_once(installed, install);
  for (Guarded& entry : guarded) {
    bool free = false;
    if (!entry.taken.compare_exchange_strong(free, true, std::memory_order_acq_rel)) continue;
    entry.size.store(size, std::memory_order_relaxed);
    entry.cut.store(cut, std::memory_order_relaxed);
    entry.start.store(reinterpret_cast<std::uintptr_t>(start), std::memory_order_release);
    return true;
  }
  return false;
}

void unguard_mapping(void* start) {
  for (Guarded& entry : guarded) {
    if (entry.start.load(std::memory_order_acquire) != reinterpret_cast<std::uintptr_t>(start)) continue;
    entry.start.store(0, std::memory_order_release);
    entry.cut.store(nullptr, std::memory_order_relaxed);
    entry.taken.store(false, std::memory_order_release);
    return;
  }
}

}  // namespace keldane::connectors
