#include "route_facts/boxed_git.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "support/git.hpp"
#include "support/git_fixture.hpp"
#include "support/temp_dir.hpp"

namespace keldane::route_facts {
namespace {

namespace fs = std::filesystem;
using test_support::write_text;
using test_support::git_ok;
using test_support::make_one_commit_repo;

bool covered(const std::vector<fs::path>& reads, const fs::path& path) {
  return std::ranges::any_of(reads, [&](const fs::path& read) {
    const auto relative = path.lexically_relative(read);
    return !relative.empty() && *relative.begin() != "..";
  });
}

// One box answers each command in order, each with its own output or its own failure: a command
// that fails or floods leaves the others' answers whole.
TEST(BoxedGitTest, OneBoxAnswersEachCommandOnItsOwn) {
  keldane::testing::TempDir dir;
  const auto w = make_one_commit_repo(dir.path() / "w");
  write_text(w / "big.bin", std::string(5 * 1024 * 1024, 'x'));
  git_ok(w, {"add", "big.bin"});
  git_ok(w, {"commit", "-q", "-m", "big"});
  const std::vector<GitArgs> commands = {
      {"ls-files", "-z"},
      {"rev-parse", "--verify", "no-such-thing"},
      {"cat-file", "blob", "HEAD:big.bin"},
      {"branch", "--show-current"},
  };
  const auto reads = git_reads(w);
  const auto answers = boxed_git_commands(reads, w, commands);
  ASSERT_TRUE(answers) << answers.error();
  ASSERT_EQ(answers->size(), 4u);
  EXPECT_EQ((*answers)[0], std::string("a.txt\0big.bin\0", 14));
  ASSERT_FALSE((*answers)[1]);
  EXPECT_EQ((*answers)[1].error(), "Git 저장소 상태를 읽지 못했습니다. (fatal: Needed a single revision)");
  ASSERT_FALSE((*answers)[2]);
  EXPECT_EQ((*answers)[2].error(), "Git 관측 출력이 4MB 경계를 넘었습니다.");
  EXPECT_EQ((*answers)[3], "main\n");
}

// Each word reaches Git as it was given, whatever a shell would make of it, and each command gets
// its own words however many come before it.
TEST(BoxedGitTest, EveryWordReachesGitWhole) {
  keldane::testing::TempDir dir;
  const auto w = make_one_commit_repo(dir.path() / "w");
  const std::vector<std::string> names = {
      "two  spaces.txt", "quote\" and ' mark.txt", "$HOME and ${PATH}.txt", "`touch x` $(touch y).txt",
      "star * and ? mark.txt", "semi; && | > out.txt", "back\\slash.txt", "new\nline.txt",
  };
  for (const auto& name : names) write_text(w / name, "x\n");
  git_ok(w, {"add", "."});
  git_ok(w, {"commit", "-q", "-m", "names"});
  std::vector<GitArgs> commands;
  for (const auto& name : names) commands.push_back({"ls-files", "-z", "--", ":(literal)" + name});
  const auto answers = boxed_git_commands(git_reads(w), w, commands);
  ASSERT_TRUE(answers) << answers.error();
  ASSERT_EQ(answers->size(), names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ((*answers)[i], names[i] + std::string(1, '\0')) << names[i];
  }
  EXPECT_FALSE(fs::exists(w / "x") || fs::exists(w / "y") || fs::exists(w / "out.txt")) << "nothing ran but Git";
}

// The box reads what it was given and nothing it finds itself: the reads are found once, before the
// observation, and a Git folder that is not among them is not read.
TEST(BoxedGitTest, TheBoxSeesOnlyTheReadsItIsGiven) {
  keldane::testing::TempDir dir;
  const auto w = make_one_commit_repo(dir.path() / "w");
  const auto elsewhere = make_one_commit_repo(dir.path() / "elsewhere");
  const std::vector<GitArgs> top = {{"rev-parse", "--verify", "HEAD"}};
  const std::vector<GitArgs> other = {{"--git-dir=" + (elsewhere / ".git").string(), "rev-parse", "--verify", "HEAD"}};

  const auto reads = git_reads(w);
  EXPECT_FALSE(covered(reads, elsewhere));
  const auto seen = boxed_git_commands(reads, w, top);
  ASSERT_TRUE(seen) << seen.error();
  EXPECT_TRUE((*seen)[0]);
  const auto unseen = boxed_git_commands(reads, w, other);
  ASSERT_TRUE(unseen) << unseen.error();
  EXPECT_FALSE((*unseen)[0]) << "a Git folder the reads do not hold";
  const auto nothing = boxed_git_commands(std::vector<fs::path>{}, w, top);
  EXPECT_FALSE(nothing && (*nothing)[0]) << "nothing given, nothing read";
}

// Settings files Git reads from outside the workspace are among the reads, as are the Git folders
// outside it: without them the box's Git would read other settings than the user's.
TEST(BoxedGitTest, SettingsIncludedFromOutsideAreRead) {
  keldane::testing::TempDir dir;
  const auto at = fs::canonical(dir.path());
  const auto w = make_one_commit_repo(at / "w");
  write_text(at / "shared/team.inc", "[core]\n\texcludesFile = " + (w / ".myignore").string() + "\n");
  std::ofstream(w / ".git/config", std::ios::app) << "[include]\n\tpath = " << (at / "shared/team.inc").string() << "\n";
  write_text(w / ".myignore", "*.log\n");
  write_text(w / "x.log", "log\n");
  const auto reads = git_reads(w);
  EXPECT_TRUE(covered(reads, at / "shared/team.inc"));
  EXPECT_FALSE(covered(reads, at)) << "nothing else of the folder around the workspace";
  const std::vector<GitArgs> ignored = {{"ls-files", "-z", "--others", "--ignored", "--exclude-standard"}};
  const auto answers = boxed_git_commands(reads, w, ignored);
  ASSERT_TRUE(answers) << answers.error();
  EXPECT_EQ((*answers)[0], std::string("x.log\0", 6));
}

}  // namespace
}  // namespace keldane::route_facts
