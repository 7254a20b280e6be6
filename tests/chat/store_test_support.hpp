#pragma once

// A fresh folder per test, a clock held at a real "now", and direct SQL access to the file, so a
// test can lay down rows that the store itself would never write.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "chat/store.hpp"
#include "chat/store_sqlite.hpp"
#include "platform/clock.hpp"
#include "platform/time_text.hpp"

namespace keldane::chat::testing {

namespace fs = std::filesystem;

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/keldane-chat-store-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  fs::path database_path() const { return root_ / "data" / "keldane" / "operator-chat.sqlite3"; }

  ChatStore open_store() {
    auto store = ChatStore::open(database_path(), clock_);
    EXPECT_TRUE(store.has_value()) << store.error();
    return *store;
  }

  // Text of the clock's time moved by the given number of seconds.
  std::string time_text(std::int64_t offset_seconds = 0) const {
    return platform::format_rfc3339(clock_.now_wall() + std::chrono::seconds(offset_seconds));
  }

  sqlite::Connection raw() const {
    auto connection = sqlite::Connection::open(database_path());
    EXPECT_TRUE(connection.has_value());
    return std::move(*connection);
  }

  void run_sql(const std::string& sql) const {
    auto connection = raw();
    auto done = connection.execute(sql.c_str());
    ASSERT_TRUE(done.has_value()) << done.error() << " in " << sql;
  }

  // The first column of the first row as text, or absent for NULL or no row.
  std::optional<std::string> query_text(const std::string& sql) const {
    auto connection = raw();
    auto statement = sqlite::Statement::prepare(connection, sql);
    EXPECT_TRUE(statement.has_value()) << statement.error();
    auto row = statement->step();
    if (!row || !*row) return std::nullopt;
    auto text = statement->optional_text(0);
    if (text) return *text;
    auto number = statement->optional_integer(0);
    if (number && *number) return std::to_string(**number);
    return std::nullopt;
  }

  static unsigned mode_of(const fs::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return 0;
    return info.st_mode & 07777;
  }

  static model::ChatTurnRequest request(std::string content,
                                        model::ChatProvider provider = model::ChatProvider::codex_subscription) {
    model::ChatTurnRequest turn;
    turn.provider = provider;
    turn.content = std::move(content);
    turn.language = "en";
    return turn;
  }

  fs::path root_;
  // A real "now": recovery compares owner processes that really exist.
  platform::ManualClock clock_{std::chrono::system_clock::now()};
};

}  // namespace keldane::chat::testing
