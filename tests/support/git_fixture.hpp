#pragma once

// Header-only: the few steps every Git fixture of the evidence tests takes.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "support/git.hpp"

namespace keldane::test_support {

// What a baseline says while a Git settings change since the last night waits for review.
inline constexpr std::string_view kUnreviewedGitSettings =
    "지난 밤 작업 뒤 검토되지 않은 Git 설정 변경이 있어 Git을 실행하지 않았습니다: ";

inline void write_text(const std::filesystem::path& path, std::string_view text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

inline void append_text(const std::filesystem::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary | std::ios::app) << text;
}

// Git that must succeed for the fixture to stand.
inline void git_ok(const std::filesystem::path& dir, const std::vector<std::string>& args) {
  const auto ran = run_git(dir, args);
  ASSERT_TRUE(ran && ran->success()) << git_failure(args, ran);
}

// A repository on `main` whose one commit holds a.txt.
inline std::filesystem::path make_one_commit_repo(const std::filesystem::path& at) {
  std::filesystem::create_directories(at);
  git_ok(at, {"init", "-q", "-b", "main"});
  write_text(at / "a.txt", "a\n");
  git_ok(at, {"add", "a.txt"});
  git_ok(at, {"commit", "-q", "-m", "first"});
  return std::filesystem::canonical(at);
}

}  // namespace keldane::test_support
