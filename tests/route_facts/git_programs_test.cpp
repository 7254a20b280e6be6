#include "route_facts/git_programs.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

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
  std::unique_ptr<test_support::ScopedEnv> path_env;

  void set(const std::string& key, const std::string& value) { git(work, {"config", "--add", key, value}); }
  void set_path(const std::string& value) { path_env = std::make_unique<test_support::ScopedEnv>("PATH", value.c_str()); }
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
         f.set("filter.y.process", "python3 -u scripts/strip.py");
         f.set("filter.z.smudge", "git-lfs smudge -- %f");
       },
       [](const Fixture& f) {
         return std::vector{program(f.work / "tools/watch"), program(f.work / "tools/clean"),
                            program(f.work / "scripts/strip.py"), program(f.work / "scripts")};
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
      {"every command of a line, past its redirections and wrappers",
       [](Fixture& f) {
         f.set("alias.all", "!bin/a 2>/dev/null | bin/b > out.txt && env -i A=1 bin/c; exec bin/d & nohup bin/e");
       },
       [](const Fixture& f) {
         return std::vector{program(f.work / "bin/a"), program(f.work / "bin/b"), program(f.work / "bin/c"),
                            program(f.work / "bin/d"), program(f.work / "bin/e")};
       }},
      {"a script not there yet, in an ignored folder, with its folder",
       [](Fixture& f) {
         put(f.work / ".gitignore", "build/\n");
         f.set("diff.y.textconv", "sh build/tc.sh");
       },
       [](const Fixture& f) { return std::vector{program(f.work / "build/tc.sh"), program(f.work / "build")}; }},
      {"a chain of links that starts outside: each link inside and where it ends",
       [](Fixture& f) {
         fs::create_directories(f.work / ".hooks-v1");
         fs::create_directory_symlink(".hooks-v1", f.work / "hooks-current");
         fs::create_directory_symlink(f.work / "hooks-current", f.home / ".git-hooks");
         put(f.home / ".gitconfig", "[core]\n\thooksPath = ~/.git-hooks\n");
       },
       [](const Fixture& f) { return std::vector{hooks(f.work / "hooks-current"), hooks(f.work / ".hooks-v1")}; }},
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

// A program named bare is held at its place in each PATH folder that lies in the working tree,
// absolute or relative, whether it is there or not; a helper named bare at "git-credential-<name>".
TEST(GitProgramsTest, ABareNameIsHeldInEachPathFolderOfTheWorkingTree) {
  Fixture f;
  f.set_path((f.work / ".venv/bin").string() + ":./node_modules/.bin:/usr/bin:/bin");
  // What the machine's own settings (/etc/gitconfig) name is there before.
  auto expected = f.found();
  f.set("core.pager", "less -R");
  f.set("credential.helper", "store");
  for (const auto* name : {"less", "git-credential-store"}) {
    expected.push_back(program(f.work / ".venv/bin" / name));
    expected.push_back(program(f.work / "node_modules/.bin" / name));
  }
  EXPECT_EQ(f.found(), expected);
}

// Every key Git reads a program from names the file it sets, each on its own.
TEST(GitProgramsTest, EveryKeyThatNamesAProgramNamesIt) {
  const std::vector<std::pair<std::string, std::string>> keys = {
      {"core.fsmonitor", "bin/p"},         {"core.sshCommand", "bin/p"},
      {"core.editor", "bin/p"},            {"core.pager", "bin/p"},
      {"core.askPass", "bin/p"},           {"core.gitProxy", "bin/p"},
      {"sequence.editor", "bin/p"},        {"diff.external", "bin/p"},
      {"gpg.program", "bin/p"},            {"sendemail.sendmailcmd", "bin/p"},
      {"credential.helper", "bin/p"},      {"credential.https://example.com.helper", "!bin/p"},
      {"pager.log", "bin/p"},              {"alias.x", "!bin/p"},
      {"filter.f.clean", "bin/p"},         {"filter.f.smudge", "bin/p"},
      {"filter.f.process", "bin/p"},       {"diff.d.command", "bin/p"},
      {"diff.d.textconv", "bin/p"},        {"merge.m.driver", "bin/p"},
      {"gpg.ssh.program", "bin/p"},        {"gpg.ssh.defaultKeyCommand", "bin/p"},
      {"difftool.t.cmd", "bin/p"},         {"difftool.t.path", "bin/p"},
      {"mergetool.t.cmd", "bin/p"},        {"mergetool.t.path", "bin/p"},
  };
  for (const auto& [key, value] : keys) {
    SCOPED_TRACE(key);
    Fixture f;
    f.set(key, value);
    EXPECT_EQ(f.found(), std::vector{program(f.work / "bin/p")});
  }
  Fixture f;
  f.set("core.hooksPath", "bin");
  EXPECT_EQ(f.found(), std::vector{hooks(f.work / "bin")});
}

// A setting whose program is known only when it runs blocks, naming the key and its file, whatever
// the construct; so does a script whose folder is the working tree's top, which no hold can cover.
TEST(GitProgramsTest, WhatCannotBeKnownBeforeItRunsBlocksByName) {
  const std::vector<std::pair<std::string, std::string>> settings = {
      {"diff.e.textconv", "sh \"$PWD/tools/tc3.sh\""},
      {"alias.env", "!$HOME/bin/x"},
      {"core.pager", "`cat .pager`"},
      {"core.editor", "vi $(cat .editor)"},
      {"alias.st", "!f() { sh scripts/st.sh; }; f"},
      {"alias.sub", "!(cd tools && ./go)"},
      {"alias.group", "!{ bin/a; }"},
      {"alias.loop", "!for x in a b; do bin/$x; done"},
      {"alias.here", "!bin/a <<EOF"},
      {"filter.g.clean", "bin/*.sh"},
      {"alias.ev", "!eval bin/a"},
      {"filter.c.clean", "sh -c 'bin/a'"},
      {"filter.m.clean", "python3 -m tools.clean"},
      {"filter.n.clean", "node -e 'require(\"./x\")'"},
      {"filter.q.clean", "sh 'unclosed"},
      {"filter.t.clean", "perl clean.pl"},
  };
  for (const auto& [key, value] : settings) {
    SCOPED_TRACE(key + " = " + value);
    Fixture f;
    f.set(key, value);
    const auto programs = git_programs_in(f.work, workspace_git(f.work));
    EXPECT_FALSE(programs.blocked) << "what was read is known: " << *programs.blocked;
    ASSERT_TRUE(programs.unknown);
    EXPECT_NE(programs.unknown->find("Git 설정 " + key), std::string::npos) << *programs.unknown;
    EXPECT_NE(programs.unknown->find((f.work / ".git/config").string()), std::string::npos) << *programs.unknown;
  }
}

}  // namespace
}  // namespace keldane::route_facts
