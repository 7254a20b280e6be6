#include "chat/store_wait.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "chat/store_sqlite.hpp"
#include "chat/store_test_support.hpp"

namespace keldane::chat::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr sqlite::WaitLimits kShort{.stalled = 1s, .longest = 3s};
constexpr const char* kStalled = "다른 쓰기가 1초 동안 진척 없이 채팅 저장소를 잠그고 있어 기다림을 멈췄습니다";
constexpr const char* kTooLong = "다른 쓰기가 3초 넘게 채팅 저장소를 차지하고 있어 기다림을 멈췄습니다";

// Past every limit these tests set, with room for a busy machine.
constexpr auto kNoWaitEndsLater = 10s;

long long millis(Clock::duration span) { return std::chrono::duration_cast<std::chrono::milliseconds>(span).count(); }

// How long the busy handler keeps a lock attempt going, called as SQLite calls it. A wait still
// going past its own bound is cut there and named, so a wait that never ends fails in seconds.
Clock::duration wait_out(sqlite::WriterWait& wait) {
  const auto began = Clock::now();
  int attempts = 0;
  while (sqlite::WriterWait::on_busy(&wait, attempts) != 0) {
    ++attempts;
    if (Clock::now() - began >= kNoWaitEndsLater) {
      ADD_FAILURE() << "the wait was still going after " << millis(Clock::now() - began) << " ms and " << attempts
                    << " attempts, having given up: " << wait.gave_up().value_or("(no reason)");
      break;
    }
  }
  return Clock::now() - began;
}

// The wait goes on while the store moves (its log growing or rewritten, its main file taking a
// checkpoint), past the stall bound, up to its longest; still, it gives up after the stall bound.
TEST_F(StoreTest, AWriterWaitsWhileTheStoreMovesAndNotWhileItStands) {
  const fs::path store = database_path();
  fs::create_directories(store.parent_path());
  std::ofstream(store) << "main";

  sqlite::WriterWait still(store, kShort);
  const auto stood = wait_out(still);
  EXPECT_GE(stood, 1s) << "stood still, the wait took " << millis(stood) << " ms";
  EXPECT_LT(stood, 3s) << "stood still, the wait took " << millis(stood) << " ms";
  EXPECT_EQ(still.gave_up(), kStalled);

  for (const std::string moved : {"-wal", ""}) {
    SCOPED_TRACE("moving " + store.string() + moved);
    std::atomic<bool> done{false};
    std::thread writer([&] {
      for (int i = 0; !done; ++i) {
        std::ofstream(store.string() + moved, i % 2 == 0 ? std::ios::app : std::ios::trunc) << "frame";
        std::this_thread::sleep_for(100ms);
      }
    });
    sqlite::WriterWait busy(store, kShort);
    const auto waited = wait_out(busy);
    done = true;
    writer.join();
    EXPECT_GE(waited, 3s) << "while the store moved, the wait took " << millis(waited) << " ms";
    EXPECT_LT(waited, 6s) << "while the store moved, the wait took " << millis(waited) << " ms";
    EXPECT_EQ(busy.gave_up(), kTooLong);
  }
}

// Through SQLite: a writer behind one that holds the lock and writes nothing ends with the reason,
// and the next statement on the same connection carries no stale one.
TEST_F(StoreTest, AWriterBehindAStuckOneSaysWhyItStopped) {
  ChatStore store = open_store();
  auto holder = raw();
  ASSERT_TRUE(holder.execute("BEGIN IMMEDIATE").has_value());

  auto waiter = sqlite::Connection::open(database_path(), kShort);
  ASSERT_TRUE(waiter.has_value());
  const auto began = Clock::now();
  const auto refused = sqlite::write_once(*waiter, "UPDATE operator_chat_sessions SET title = 'x'");
  const auto waited = Clock::now() - began;
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), std::string(kStalled) + " (database is locked)");
  EXPECT_GE(waited, 1s);
  EXPECT_LT(waited, 3s);

  ASSERT_TRUE(holder.execute("COMMIT").has_value());
  const auto bad = waiter->execute("SELECT * FROM no_such_table");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), "no such table: no_such_table");
  EXPECT_TRUE(sqlite::write_once(*waiter, "UPDATE operator_chat_sessions SET title = 'x'").has_value());
}

}  // namespace
}  // namespace keldane::chat::testing
