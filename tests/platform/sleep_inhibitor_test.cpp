#include "platform/sleep_inhibitor.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>

namespace keldane::platform {
namespace {

// Points the system bus somewhere for one test.
class SystemBusAddress {
 public:
  explicit SystemBusAddress(const char* address) {
    if (const char* old = std::getenv("DBUS_SYSTEM_BUS_ADDRESS")) saved_ = old;
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address, 1);
  }
  ~SystemBusAddress() {
    if (saved_) {
      ::setenv("DBUS_SYSTEM_BUS_ADDRESS", saved_->c_str(), 1);
    } else {
      ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    }
  }

 private:
  std::optional<std::string> saved_;
};

// Callers run on without the lock; the process is not ended by a bus that is not there.
TEST(SleepInhibitorTest, WithoutASystemBusThereIsNoLock) {
  SystemBusAddress nowhere("unix:path=/nonexistent/keldane-test-bus");
  EXPECT_FALSE(SleepInhibitor::take("test").has_value());
}

}  // namespace
}  // namespace keldane::platform
