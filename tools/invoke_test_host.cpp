// keldane-invoke-test-host: keldane-invoke with test-only commands, for the tests of how the
// process ends. Never installed, never shipped.
//
//   __test_hash_then_linger  answers a JSON array of args.copies copies of the SHA-256 of
//                            args.text, hashed on the command's thread (refuses without
//                            args.copies, after hashing); that thread then takes two seconds
//                            more to end, in a thread-exit destructor
//
// Any exit handler that runs while such a thread is still ending writes "exit handler ran
// while a command thread was ending" to stderr and ends the process with status 70.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <unistd.h>

#include "app/command_args.hpp"
#include "platform/sha256.hpp"
#include "invoke_main.hpp"

namespace {

using keldane::Result;

std::atomic<int> ending_threads{0};

void refuse_exit_under_ending_thread() {
  if (ending_threads.load() == 0) return;
  static const char kText[] = "exit handler ran while a command thread was ending\n";
  [[maybe_unused]] auto written = ::write(2, kText, sizeof kText - 1);
  ::_exit(70);
}

// Ends with its thread, after the reply, as OpenSSL's per-thread cleanup does.
struct SlowThreadEnd {
  SlowThreadEnd() { ending_threads.fetch_add(1); }
  ~SlowThreadEnd() {
    std::this_thread::sleep_for(std::chrono::seconds(2));
    ending_threads.fetch_sub(1);
  }
};

Result<std::string> hash_then_linger(const keldane::app::CommandArgs& args, keldane::app::AppState&) {
  const auto text = KELDANE_TRY(args.string("text"));
  thread_local SlowThreadEnd slow_end;
  const std::string hash = keldane::platform::sha256_hex(text);
  // Registered after OpenSSL's own exit handler, so it runs before that one frees anything.
  static const bool registered = std::atexit(refuse_exit_under_ending_thread) == 0;
  (void)registered;
  // A refusal from here on ends on the same slow thread.
  const auto copies = KELDANE_TRY(args.number("copies"));
  std::string answer = "[";
  for (int i = 0; i < static_cast<int>(copies); ++i) answer += (i == 0 ? "\"" : ",\"") + hash + "\"";
  return answer + "]";
}

constexpr keldane::app::CommandSpec kTestCommands[] = {
    {"__test_hash_then_linger", keldane::app::Runs::Blocking, hash_then_linger},
};

}  // namespace

int main(int argc, char** argv) {
  return keldane::tools::run_invoke(argc, argv, kTestCommands);
}
