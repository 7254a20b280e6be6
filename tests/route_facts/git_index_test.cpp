#include "route_facts/git_index.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "route_facts/workspace_git.hpp"
#include "support/file_bytes.hpp"
#include "support/fixture_home.hpp"

namespace keldane::route_facts {
namespace {

constexpr std::uint32_t kFile = 0100644;
constexpr std::uint32_t kGitlink = 0160000;

void put32(std::string& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((value >> shift) & 0xFF));
}

// Git's offset varint.
std::string varint(std::size_t value) {
  std::string bytes(1, static_cast<char>(value & 127));
  while (value >>= 7) bytes.insert(bytes.begin(), static_cast<char>(128 | (--value & 127)));
  return bytes;
}

// A version 4 index as a run could write it: each entry drops `strip` bytes of the path before it
// and adds `add`, the first starting from `first`. Its name lengths are Git's own.
std::string v4_index(std::size_t count, const std::string& first, std::size_t strip, const std::string& add,
                     std::uint32_t mode) {
  std::string out = "DIRC";
  put32(out, 4);
  put32(out, static_cast<std::uint32_t>(count));
  std::size_t length = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t dropped = i == 0 ? 0 : strip;
    const std::string added = i == 0 ? first : add;
    length = length - dropped + added.size();
    out.append(24, '\0');
    put32(out, mode);
    out.append(12, '\0');
    out.append(20, '\x11');
    const auto named = static_cast<std::uint16_t>(std::min<std::size_t>(length, 0xFFF));
    out.push_back(static_cast<char>(named >> 8));
    out.push_back(static_cast<char>(named & 0xFF));
    out += varint(dropped);
    out += added;
    out.push_back('\0');
  }
  out.append(20, '\x22');
  return out;
}

// A version 2 index of one entry named `path`.
std::string v2_index(const std::string& path, std::uint32_t mode) {
  std::string out = "DIRC";
  put32(out, 2);
  put32(out, 1);
  out.append(24, '\0');
  put32(out, mode);
  out.append(12, '\0');
  out.append(20, '\x11');
  const auto named = static_cast<std::uint16_t>(std::min<std::size_t>(path.size(), 0xFFF));
  out.push_back(static_cast<char>(named >> 8));
  out.push_back(static_cast<char>(named & 0xFF));
  out += path;
  out.append(8 - (62 + path.size()) % 8, '\0');
  out.append(20, '\x22');
  return out;
}

// A run writes the index: whatever it holds, a read answers with the paths or a clear error, and
// builds no more than the index's size allows.
TEST(GitIndexTest, ARunMadeIndexReadsWithinItsBounds) {
  const std::string long_name(1'200'000, 'a');
  const std::string near_limit(4000, 'p');
  struct Case {
    const char* name;
    std::string index;
    Result<std::size_t> files;     // how many file paths read, or why none did
    Result<std::size_t> gitlinks;  // the same for the gitlinks
  };
  const std::vector<Case> cases = {
      {"each entry keeps a path of 1.2 MB whole and adds a byte", v4_index(2'000, long_name, 0, "b", kFile),
       fail(std::string(kIndexDamaged)), fail(std::string(kIndexDamaged))},
      {"200,000 entries, each a byte longer than the one before", v4_index(200'000, "a", 0, "b", kFile),
       fail(std::string(kIndexDamaged)), fail(std::string(kIndexDamaged))},
      {"2,000 entries growing from 600 bytes, each within Git's path length",
       v4_index(2'000, std::string(600, 'a'), 0, "b", kFile), fail(std::string(kIndexTooLarge)), 0},
      {"200,000 gitlinks of 4,000 bytes, each written in two", v4_index(200'000, near_limit, 1, "q", kGitlink), 0,
       fail(std::string(kIndexTooLarge))},
      {"a path as long as Git can use", v2_index(std::string(kMaxIndexPathBytes, 'n'), kFile), 1, 0},
      {"a path longer than Git can use", v2_index(std::string(kMaxIndexPathBytes + 1, 'n'), kFile),
       fail(std::string(kIndexDamaged)), fail(std::string(kIndexDamaged))},
      {"a deep tree, each path sharing most of the one before",
       v4_index(1'000, std::string(192, 'p') + "name.txt", 8, "next.txt", kFile), 1'000, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto files = read_index_files(c.index);
    EXPECT_EQ(files ? Result<std::size_t>(files->paths.size()) : fail(files.error()), c.files);
    const auto gitlinks = read_index_gitlinks(c.index);
    EXPECT_EQ(gitlinks ? Result<std::size_t>(gitlinks->paths.size()) : fail(gitlinks.error()), c.gitlinks);
    if (files && !files->paths.empty()) {
      EXPECT_LE(files->paths.back().size(), kMaxIndexPathBytes);
    }
  }
}

// The name length Git reads from the flags is the one the path has; a cut index is no index.
TEST(GitIndexTest, AnIndexThatReadsOtherwiseToGitIsDamaged) {
  auto lying = v2_index("abc", kFile);
  lying[12 + 61] = 2;  // the flags say two bytes
  EXPECT_EQ(read_index_files(lying), fail(std::string(kIndexDamaged)));
  const auto whole = v4_index(3'000, "dir/file", 1, "y", kFile);
  ASSERT_TRUE(read_index_files(whole));
  for (const std::size_t cut : {std::size_t{0}, std::size_t{11}, std::size_t{40}, whole.size() / 2, whole.size() - 1}) {
    EXPECT_EQ(read_index_files(whole.substr(0, cut)), fail(std::string(kIndexDamaged))) << cut;
  }
}

// A read that draws on a walk's budget stops inside the index once the budget's time is up, and
// the budget says so.
TEST(GitIndexTest, TheBudgetsTimeStopsTheReadInsideTheIndex) {
  const auto index = v4_index(150'000, "d/", 1, "e", kGitlink);
  WalkBudget spent({.time = std::chrono::milliseconds(-1)});
  EXPECT_EQ(read_index_gitlinks(index, &spent), fail(std::string(kIndexOutOfTime)));
  EXPECT_EQ(spent.met(), WalkLimit::time);
  WalkBudget ample;
  const auto read = read_index_gitlinks(index, &ample);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->paths.size(), 150'000u);
}

// The preflight's walk (the Claude preflight and the Codex box use it) and a nested repository a
// run made with such an index: the walk answers, and says why it will not run. The walk's time is
// not what is tested here (the budget's own test above is): a busy machine may read these indexes
// for longer than the preflight's few seconds, so the bound is one the read cannot reach.
TEST(GitIndexTest, TheWalkAnswersOverARunMadeIndex) {
  test_support::FixtureHome home;
  const auto work = std::filesystem::canonical(home.path()) / "work";
  for (const auto* folder : {"work/.git", "work/x/.git"}) {
    home.write(std::string(folder) + "/HEAD", "ref: refs/heads/main\n");
    home.make_dir(std::string(folder) + "/objects");
    home.make_dir(std::string(folder) + "/refs");
  }
  struct Case {
    const char* name;
    std::string index;
    std::string blocked;
  };
  const std::vector<Case> cases = {
      {"paths past Git's length", v4_index(200'000, "a", 0, "b", kGitlink),
       "Git 색인을 읽지 못해 하위 모듈을 확인하지 못했습니다: "},
      {"paths past the index's size", v4_index(200'000, std::string(4000, 'p'), 1, "q", kGitlink),
       "Git 색인이 담은 경로가 너무 커서 하위 모듈을 확인하지 못했습니다: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::write_bytes(work / "x/.git/index", c.index);
    const auto found = workspace_git(work, GitWalkBound{.time = std::chrono::hours(1)});
    ASSERT_TRUE(found.blocked);
    EXPECT_EQ(*found.blocked, c.blocked + (work / "x/.git/index").string());
  }
}

}  // namespace
}  // namespace keldane::route_facts
