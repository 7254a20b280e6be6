#include "route_facts/git_programs.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "support/git_fixture.hpp"
#include "support/file_bytes.hpp"
#include "support/git.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace keldane::route_facts {

void PrintTo(const GitProgram& program, std::ostream* out) {
  *out << (program.kind == GitProgramKind::Hooks ? "hooks " : "program ") << program.path;
}

namespace {

namespace fs = std::filesystem;

// The file with its folders.
constexpr auto& put = test_support::write_text;

constexpr auto& git = test_support::git_ok;

// A repository at `work` in a scratch folder whose home and XDG settings are the fixture's own.
struct Fixture {
  keldane::testing::TempDir scratch;
  fs::path root = fs::canonical(scratch.path());
  fs::path home = root / "home";
  fs::path work = root / "work";
  test_support::ScopedEnv home_env{"HOME", home.c_str()};
  test_support::ScopedEnv xdg_env{"XDG_CONFIG_HOME", nullptr};
  test_support::ScopedEnv global_env{"GIT_CONFIG_GLOBAL", nullptr};

  Fixture() {
    fs::create_directories(home);
    fs::create_directories(work);
    git(work, {"init", "-q", "-b", "main"});
  }
  void set(const std::string& key, const std::string& value) { git(work, {"config", "--add", key, value}); }
  std::vector<GitProgram> found() {
    const auto programs = git_programs_in(work, workspace_git(work));
    EXPECT_FALSE(programs.blocked) << *programs.blocked;
    return programs.inside;
  }
};

GitProgram hooks(const fs::path& path) { return {path, GitProgramKind::Hooks}; }
GitProgram program(const fs::path& path) { return {path, GitProgramKind::Program}; }

// Every way a setting makes the user's Git run a file of the working tree names that file, wherever
// the setting is read from; what Git finds on the PATH, a boolean and a file outside are not named.
TEST(GitProgramsTest, WhatTheUsersGitWouldRunFromTheWorkingTreeIsNamed) {
  struct Case {
    const char* name;
    std::function<void(Fixture&)> plant;
    std::function<std::vector<GitProgram>(const Fixture&)> expected;
  };
  const std::vector<Case> cases = {
      {"nothing set", [](Fixture&) {}, [](const Fixture&) { return std::vector<GitProgram>{}; }},
      {"husky's hooks folder",
       [](Fixture& f) {
         put(f.work / ".husky/_/h", "#!/bin/sh\n");
         put(f.work / ".husky/_/.gitignore", "*\n");
         f.set("core.hooksPath", ".husky/_");
       },
       [](const Fixture& f) { return std::vector{hooks(f.work / ".husky/_")}; }},
      {"the hooks folder a link to a tracked one",
       [](Fixture& f) {
         put(f.work / ".githooks/pre-commit", "#!/bin/sh\n");
         fs::remove_all(f.work / ".git/hooks");
         fs::create_directory_symlink("../.githooks", f.work / ".git/hooks");
       },
       [](const Fixture& f) { return std::vector{hooks(f.work / ".githooks")}; }},
      {"a hooks path from the user's own settings",
       [](Fixture& f) { put(f.home / ".gitconfig", "[core]\n\thooksPath = " + (f.work / "hooks").string() + "\n"); },
       [](const Fixture& f) { return std::vector{hooks(f.work / "hooks")}; }},
      {"a hooks path from an include whose condition does not hold now",
       [](Fixture& f) {
         put(f.home / ".gitconfig", "[includeIf \"gitdir:/elsewhere/\"]\n\tpath = later.gitconfig\n");
         put(f.home / "later.gitconfig", "[core]\n\thooksPath = ~/../work/tools/hooks\n");
       },
       [](const Fixture& f) { return std::vector{hooks(f.work / "tools/hooks")}; }},
      {"a hooks path outside", [](Fixture& f) { f.set("core.hooksPath", "/usr/share/hooks"); },
       [](const Fixture&) { return std::vector<GitProgram>{}; }},
      {"fsmonitor, a filter and a script handed to an interpreter",
       [](Fixture& f) {
         put(f.work / "scripts/strip.py", "print()\n");
         f.set("core.fsmonitor", "./tools/watch --since");
         f.set("filter.x.clean", "tools/clean %f");
         f.set("filter.y.process", "python3 scripts/strip.py");
         f.set("filter.z.smudge", "git-lfs smudge -- %f");
       },
       [](const Fixture& f) {
         return std::vector{program(f.work / "tools/watch"), program(f.work / "tools/clean"),
                            program(f.work / "scripts/strip.py")};
       }},
      {"booleans and programs on the PATH",
       [](Fixture& f) {
         f.set("core.fsmonitor", "true");
         f.set("pager.log", "false");
         f.set("core.pager", "less -R");
         f.set("credential.helper", "store");
         f.set("alias.st", "status");
         f.set("core.editor", "/usr/bin/vi");
       },
       [](const Fixture&) { return std::vector<GitProgram>{}; }},
      {"drivers, helpers, editors, pagers and aliases",
       [](Fixture& f) {
         f.set("diff.img.textconv", "bin/exif");
         f.set("diff.img.command", "'bin/img diff' --x");
         f.set("merge.ours.driver", "FOO=1 bin/merge %O %A");
         f.set("core.sshCommand", "\"bin/ssh\" -i key");
         f.set("gpg.ssh.program", "bin/sign");
         f.set("credential.https://example.com.helper", "!bin/cred get");
         f.set("credential.helper", (f.work / "bin/cred2").string());
         f.set("sequence.editor", "bin/ed\\ it");
         f.set("pager.diff", "bin/pg");
         f.set("alias.go", "!bin/go --now");
         f.set("alias.env", "!$HOME/bin/x");
       },
       [](const Fixture& f) {
         // Git adds a key to its section where the file has one already: core's is first.
         return std::vector{program(f.work / "bin/ssh"),   program(f.work / "bin/exif"),
                            program(f.work / "bin/img diff"), program(f.work / "bin/merge"),
                            program(f.work / "bin/sign"),  program(f.work / "bin/cred"),
                            program(f.work / "bin/cred2"), program(f.work / "bin/ed it"),
                            program(f.work / "bin/pg"),    program(f.work / "bin/go")};
       }},
      {"a nested repository's hooks path, from its own working tree",
       [](Fixture& f) {
         fs::create_directories(f.work / "sub");
         git(f.work / "sub", {"init", "-q", "-b", "main"});
         git(f.work / "sub", {"config", "core.hooksPath", "hooks"});
       },
       [](const Fixture& f) { return std::vector{hooks(f.work / "sub/hooks")}; }},
      {"a link on the way is named with where it leads",
       [](Fixture& f) {
         fs::create_directories(f.work / "real");
         fs::create_directory_symlink("real", f.work / "via");
         f.set("core.hooksPath", "via/hooks");
       },
       [](const Fixture& f) {
         return std::vector{hooks(f.work / "via"), hooks(f.work / "via/hooks"), hooks(f.work / "real/hooks")};
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    c.plant(f);
    EXPECT_EQ(f.found(), c.expected(f));
  }
}

}  // namespace
}  // namespace keldane::route_facts
