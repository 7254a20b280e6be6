#pragma once

// Header-only: the test build compiles only *_test.cpp files.

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <cerrno>
#include <fstream>
#include <system_error>

#include "connectors/connectors.hpp"

namespace keldane::test_support {

// A temporary home folder for one test, removed when the test ends.
class FixtureHome {
 public:
  FixtureHome();
  FixtureHome(const FixtureHome&) = delete;
  FixtureHome& operator=(const FixtureHome&) = delete;
  ~FixtureHome();

  const std::filesystem::path& path() const { return root_; }
  std::filesystem::path operator/(std::string_view relative) const { return root_ / relative; }

  // Writes the file (parents created) and gives its full path.
  std::filesystem::path write(std::string_view relative, std::string_view content) const;
  // An executable script; `body` follows the "#!" line of `interpreter`.
  std::filesystem::path write_script(std::string_view relative, std::string_view body,
                                     std::string_view interpreter = "/bin/sh") const;
  std::filesystem::path make_dir(std::string_view relative) const;

  // Readers look only here: this home, its ~/.local/bin, and a clock stopped at `now`.
  connectors::SourceContext context(std::chrono::system_clock::time_point now) const;

 private:
  std::filesystem::path root_;
};

// Runs SQL on a database file, creating it when needed; fails the test on an error.
void run_sql(const std::filesystem::path& database, std::string_view sql);


inline FixtureHome::FixtureHome() {
  std::string pattern = (std::filesystem::temp_directory_path() / "keldane-home-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::system_error(errno, std::generic_category(), "mkdtemp");
  root_ = pattern;
}

inline FixtureHome::~FixtureHome() {
  std::error_code ignored;
  std::filesystem::remove_all(root_, ignored);
}

inline std::filesystem::path FixtureHome::write(std::string_view relative, std::string_view content) const {
  auto file = root_ / relative;
  std::filesystem::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!out) ADD_FAILURE() << "cannot write " << file;
  return file;
}

inline std::filesystem::path FixtureHome::write_script(std::string_view relative, std::string_view body,
                                                std::string_view interpreter) const {
  std::string text = "#!" + std::string(interpreter) + "\n" + std::string(body);
  auto file = write(relative, text);
  std::filesystem::permissions(file, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace);
  return file;
}

inline std::filesystem::path FixtureHome::make_dir(std::string_view relative) const {
  auto folder = root_ / relative;
  std::filesystem::create_directories(folder);
  return folder;
}

inline connectors::SourceContext FixtureHome::context(std::chrono::system_clock::time_point now) const {
  connectors::SourceContext context;
  context.home = root_;
  context.program_folders = {root_ / ".local" / "bin"};
  context.now = [now] { return now; };
  return context;
}

inline void run_sql(const std::filesystem::path& database, std::string_view sql) {
  sqlite3* db = nullptr;
  if (sqlite3_open(database.c_str(), &db) != SQLITE_OK) {
    ADD_FAILURE() << "cannot open " << database << ": " << sqlite3_errmsg(db);
    sqlite3_close(db);
    return;
  }
  char* error = nullptr;
  if (sqlite3_exec(db, std::string(sql).c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
    ADD_FAILURE() << "SQL failed on " << database << ": " << (error ? error : "?");
    sqlite3_free(error);
  }
  sqlite3_close(db);
}


// A fixed instant for fixtures: 2023-11-14T22:13:20+00:00.
inline std::chrono::system_clock::time_point fixture_now() {
  return std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
}

}  // namespace keldane::test_support
