#include "platform/sleep_inhibitor.hpp"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace keldane::platform {

namespace {

using Clock = std::chrono::steady_clock;

// The whole exchange, connection and authentication included: a bus that accepts and then stays
// silent must not hold a plan build or a night worker for ever.
constexpr auto kLimit = std::chrono::milliseconds(2000);

// Cancels a GCancellable once the deadline passes, unless it is stopped first. GDBus's blocking
// connect and authentication take no time limit of their own, only a cancellable.
class CancelAtDeadline {
 public:
  CancelAtDeadline(GCancellable* cancellable, Clock::time_point deadline) : cancellable_(cancellable) {
    thread_ = std::thread([this, deadline] {
      try {
        std::unique_lock lock(mutex_);
        if (!stopped_changed_.wait_until(lock, deadline, [this] { return stopped_; })) {
          g_cancellable_cancel(cancellable_);
        }
      } catch (...) {
        g_cancellable_cancel(cancellable_);
      }
    });
  }
  ~CancelAtDeadline() {
    {
      std::lock_guard lock(mutex_);
      stopped_ = true;
    }
    stopped_changed_.notify_all();
    thread_.join();
  }
  CancelAtDeadline(const CancelAtDeadline&) = delete;
  CancelAtDeadline& operator=(const CancelAtDeadline&) = delete;

 private:
  GCancellable* cancellable_;
  std::mutex mutex_;
  std::condition_variable stopped_changed_;
  bool stopped_ = false;
  std::thread thread_;
};

// Milliseconds left for one bus call; none left is a failed call.
int millis_left(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// Asks logind for the lock over an open connection; the descriptor it hands back, or -1.
int inhibit(GDBusConnection* connection, std::string_view reason, GCancellable* cancellable,
            Clock::time_point deadline) {
  GError* error = nullptr;
  // Said by hand, not by GDBus's message-bus flag: its own Hello call waits 25 seconds and takes
  // no cancellable.
  const int hello_limit = millis_left(deadline);
  if (hello_limit == 0) return -1;
  GVariant* hello = g_dbus_connection_call_sync(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "Hello", nullptr, G_VARIANT_TYPE("(s)"),
                                                G_DBUS_CALL_FLAGS_NONE, hello_limit, cancellable, &error);
  if (hello == nullptr) {
    g_clear_error(&error);
    return -1;
  }
  g_variant_unref(hello);

  const std::string why(reason);
  const int call_limit = millis_left(deadline);
  if (call_limit == 0) return -1;
  GUnixFDList* received = nullptr;
  GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
      connection, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "Inhibit",
      g_variant_new("(ssss)", "idle:sleep", "Keldane", why.c_str(), "block"), G_VARIANT_TYPE("(h)"),
      G_DBUS_CALL_FLAGS_NONE, call_limit, nullptr, &received, cancellable, &error);
  if (reply == nullptr) {
    g_clear_error(&error);
    if (received != nullptr) g_object_unref(received);
    return -1;
  }
  gint32 index = -1;
  g_variant_get(reply, "(h)", &index);
  g_variant_unref(reply);
  int fd = -1;
  if (received != nullptr) {
    fd = g_unix_fd_list_get(received, index, &error);  // a duplicate we own
    g_clear_error(&error);
    g_object_unref(received);
  }
  return fd;
}

int take_lock(std::string_view reason, GCancellable* cancellable, Clock::time_point deadline) {
  GError* error = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, cancellable, &error);
  if (address == nullptr) {
    g_clear_error(&error);
    return -1;
  }
  // A private connection: the shared bus connection would end the process if the bus went away.
  GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
      address, G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT, nullptr, cancellable, &error);
  g_free(address);
  if (connection == nullptr) {
    g_clear_error(&error);
    return -1;
  }
  const int fd = inhibit(connection, reason, cancellable, deadline);
  // The last reference closes the stream on GDBus's own thread; a blocking close could wait on a bus
  // that never answers.
  g_object_unref(connection);
  return fd;
}

}  // namespace

std::optional<SleepInhibitor> SleepInhibitor::take(std::string_view reason) {
  const auto deadline = Clock::now() + kLimit;
  GCancellable* cancellable = g_cancellable_new();
  int fd = -1;
  try {
    CancelAtDeadline guard(cancellable, deadline);
    fd = take_lock(reason, cancellable, deadline);
  } catch (...) {
    // No deadline thread, no unbounded wait on the bus: run on without the lock.
  }
  g_object_unref(cancellable);
  if (fd < 0) return std::nullopt;
  return SleepInhibitor(fd);
}

SleepInhibitor& SleepInhibitor::operator=(SleepInhibitor&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

SleepInhibitor::~SleepInhibitor() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace keldane::platform
