#include "night_coordinator/morning/file_state.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <thread>
#include <vector>

#include "platform/file_time.hpp"
#include "platform/sha256.hpp"
#include "support/git_fixture.hpp"
#include "support/temp_dir.hpp"

namespace keldane::night_coordinator::morning {
namespace {

namespace fs = std::filesystem;
using test_support::write_text;

// Past the clock step the walk allows for: files made before it are settled.
void let_settle() { std::this_thread::sleep_for(std::chrono::milliseconds(2100)); }

std::optional<FileState> state_of(const fs::path& top) {
  const std::vector<fs::path> tops{top};
  return file_state(tops);
}

// The same bytes written again with the old modification time put back: only the change time tells.
void rewrite_keeping_time(const fs::path& file, std::string_view text) {
  struct stat before {};
  ASSERT_EQ(::lstat(file.c_str(), &before), 0);
  write_text(file, text);
  const struct timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

// A walk made once its files had settled proves them the same later, and any change to a file, a
// folder's names, a link or a mode gives another digest, a change that keeps size and modification
// time included.
TEST(FileStateTest, AnyChangeAfterASettledWalkGivesAnotherDigest) {
  keldane::testing::TempDir dir;
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> change;
  };
  const std::vector<Case> cases = {
      {"unchanged", [](const fs::path&) {}},
      {"content, same size and time", [](const fs::path& at) { rewrite_keeping_time(at / "src/a.txt", "b\n"); }},
      {"file added deep", [](const fs::path& at) { write_text(at / "src/deep/new.txt", "n\n"); }},
      {"file removed", [](const fs::path& at) { fs::remove(at / "src/a.txt"); }},
      {"file renamed", [](const fs::path& at) { fs::rename(at / "src/a.txt", at / "src/b.txt"); }},
      {"mode", [](const fs::path& at) { fs::permissions(at / "src/a.txt", fs::perms::owner_exec, fs::perm_options::add); }},
      {"link retargeted", [](const fs::path& at) {
         fs::remove(at / "link");
         fs::create_symlink("src/deep", at / "link");
       }},
      {"Git folder file", [](const fs::path& at) { write_text(at / ".git/refs/heads/main", "0\n"); }},
      {"empty folder added", [](const fs::path& at) { fs::create_directory(at / "empty"); }},
  };
  for (const auto& each : cases) {
    const auto at = dir.path() / each.name;
    write_text(at / "src/a.txt", "a\n");
    write_text(at / "src/deep/keep.txt", "k\n");
    write_text(at / ".git/refs/heads/main", "1\n");
    fs::create_symlink("src/a.txt", at / "link");
  }
  let_settle();
  for (const auto& each : cases) {
    SCOPED_TRACE(each.name);
    const auto at = dir.path() / each.name;
    const auto before = state_of(at);
    ASSERT_TRUE(before);
    EXPECT_TRUE(before->settled);
    each.change(at);
    const auto after = state_of(at);
    ASSERT_TRUE(after);
    if (std::string_view(each.name) == "unchanged") {
      EXPECT_EQ(after->digest, before->digest);
      EXPECT_TRUE(after->settled);
    } else {
      EXPECT_NE(after->digest, before->digest);
      EXPECT_FALSE(after->settled) << "a change just made may be followed by another in the same clock step";
    }
  }
}

// The digest over each entry's record, in name order, as an independent walk makes it here: the
// digests of kept observations stay valid whatever way the walk reads and hashes, and a folder of
// more names than one listing holds is read whole.
std::string expected_digest(const fs::path& top) {
  platform::Sha256Hasher hasher;
  const auto add = [&](const std::string& folder, const std::string& name, const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    const std::int64_t fields[] = {static_cast<std::int64_t>(info.st_dev),  static_cast<std::int64_t>(info.st_ino),
                                   static_cast<std::int64_t>(info.st_mode), static_cast<std::int64_t>(info.st_uid),
                                   static_cast<std::int64_t>(info.st_gid),  static_cast<std::int64_t>(info.st_size),
                                   platform::file_time_nanos(info.st_mtim), platform::file_time_nanos(info.st_ctim)};
    hasher.update(folder + name + std::string(1, '\0'));
    hasher.update(std::string_view(reinterpret_cast<const char*>(fields), sizeof fields));
    return S_ISDIR(info.st_mode);
  };
  std::function<void(const fs::path&)> below = [&](const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
      if (add(folder.native() + "/", name, folder / name)) below(folder / name);
    }
  };
  if (add(top.native(), "", top)) below(top);
  return hasher.finish_hex();
}

TEST(FileStateTest, TheDigestIsEveryEntrysRecordInNameOrder) {
  keldane::testing::TempDir dir;
  const auto top = dir.path() / "w";
  // Long names, so that the folder's listing and the records to hash both run far past one read.
  for (int n = 2999; n >= 0; --n) {
    write_text(top / "many" / ("a-long-name-of-a-generated-file-number-" + std::to_string(n) + ".txt"), "x\n");
  }
  write_text(top / "src/deep/keep.txt", "k\n");
  fs::create_symlink("src", top / "link");
  const auto state = state_of(top);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->digest, expected_digest(top));

  fs::remove(top / "many" / "a-long-name-of-a-generated-file-number-999.txt");
  EXPECT_EQ(state_of(top)->digest, expected_digest(top));
}

// In a Git object folder the loose object folders and the packs are looked at, not entered: an
// object added or removed changes its folder, while an object's bytes, named by themselves and
// written once by Git, are not read.
TEST(FileStateTest, ObjectFoldersAreLookedAtNotEntered) {
  keldane::testing::TempDir dir;
  const auto objects = dir.path() / "w/.git/objects";
  write_text(objects / "ab/cdef", "object\n");
  write_text(objects / "pack/pack-1.pack", "pack\n");
  write_text(objects / "info/alternates", "/elsewhere\n");
  const std::vector<fs::path> tops{dir.path() / "w"};
  const std::vector<fs::path> stores{objects};
  let_settle();
  const auto state = [&] { return file_state(tops, stores).value().digest; };
  const auto was = state();

  rewrite_keeping_time(objects / "ab/cdef", "tamper\n");
  EXPECT_EQ(state(), was) << "an object's bytes are not read";

  const std::vector<std::function<void()>> changes = {
      [&] { write_text(objects / "ab/0123", "new object\n"); },
      [&] { fs::remove(objects / "ab/0123"); },
      [&] { write_text(objects / "pack/pack-2.pack", "pack\n"); },
      [&] { rewrite_keeping_time(objects / "info/alternates", "/elsewher2\n"); },
  };
  auto before = state();
  for (std::size_t n = 0; n < changes.size(); ++n) {
    SCOPED_TRACE(n);
    changes[n]();
    const auto after = state();
    EXPECT_NE(after, before);
    before = after;
  }
}

// A walk proves nothing when its files were just changed, when a top is missing or relative, or when
// a top is a link (not followed: its own entry is what is looked at).
TEST(FileStateTest, WhatAWalkCannotProve) {
  keldane::testing::TempDir dir;
  write_text(dir.path() / "w/a.txt", "a\n");
  const auto fresh = state_of(dir.path() / "w");
  ASSERT_TRUE(fresh);
  EXPECT_FALSE(fresh->settled);
  EXPECT_FALSE(state_of(dir.path() / "missing"));
  EXPECT_FALSE(state_of("relative/w"));

  fs::create_directory_symlink(dir.path() / "w", dir.path() / "to-w");
  let_settle();
  const auto link = state_of(dir.path() / "to-w");
  ASSERT_TRUE(link);
  write_text(dir.path() / "w/b.txt", "b\n");
  EXPECT_EQ(state_of(dir.path() / "to-w")->digest, link->digest) << "a link top is its own entry";
  EXPECT_NE(state_of(dir.path() / "w")->digest, state_of(dir.path() / "to-w")->digest);
}

}  // namespace
}  // namespace keldane::night_coordinator::morning
