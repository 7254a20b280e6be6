#include "platform/sleep_inhibitor.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <thread>

#include "support/scoped_env.hpp"
#include "support/silent_bus.hpp"

namespace keldane::platform {
namespace {

using test_support::ScopedEnv;

// Whether a lock is had, or nothing when the attempt is still waiting after `limit` (it is then
// left behind on its own thread, so the test fails instead of hanging).
std::optional<bool> take_within(std::chrono::seconds limit) {
  auto outcome = std::make_shared<std::promise<bool>>();
  auto taken = outcome->get_future();
  std::thread([outcome] { outcome->set_value(SleepInhibitor::take("test").has_value()); }).detach();
  if (taken.wait_for(limit) != std::future_status::ready) return std::nullopt;
  return taken.get();
}

// Callers run on without the lock; the process is not ended by a bus that is not there, nor held
// by one that takes the connection and never answers.
TEST(SleepInhibitorTest, WithoutAnAnsweringSystemBusThereIsNoLock) {
  {
    ScopedEnv nowhere("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/keldane-test-bus");
    EXPECT_EQ(take_within(std::chrono::seconds(20)), false);
  }
  test_support::SilentBus silent;
  ASSERT_TRUE(silent.listening());
  ScopedEnv bus("DBUS_SYSTEM_BUS_ADDRESS", silent.address().c_str());
  EXPECT_EQ(take_within(std::chrono::seconds(20)), false) << "the attempt waited on the silent bus";
}

}  // namespace
}  // namespace keldane::platform
