#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include "model/json/json.hpp"
#include "night_coordinator/workspace_evidence/evidence.hpp"
#include "night_coordinator/workspace_evidence/settings_record.hpp"
#include "platform/box.hpp"
#include "support/git.hpp"
#include "support/git_fixture.hpp"
#include "support/temp_dir.hpp"

// A night run may write Git settings anywhere in its workspace: filters, a file system monitor and
// hooks that would run a program. The app's own captures before and after the run read none of them.
namespace keldane::night_coordinator::workspace_evidence {
namespace {

namespace fs = std::filesystem;
using test_support::write_text;
using test_support::append_text;
using test_support::git_ok;
using model::WorkspaceFileChange;

platform::WallTime now() { return std::chrono::system_clock::now(); }

// The app's records go to the test's own folder for the rest of the process.
void use_data_home(const fs::path& at) { ::setenv("XDG_DATA_HOME", (at / "data").c_str(), 1); }

fs::path make_repo(const fs::path& at) {
  fs::create_directories(at);
  git_ok(at, {"init", "-q", "-b", "main"});
  write_text(at / "a.txt", "a\n");
  write_text(at / "b.txt", "b\n");
  git_ok(at, {"add", "a.txt", "b.txt"});
  git_ok(at, {"commit", "-q", "-m", "first"});
  return fs::canonical(at);
}

// Settings a run plants; every program they name writes to the marker.
struct Trap {
  explicit Trap(const fs::path& at) : marker(at / "MARKER") {
    const auto program = at / "bin" / "run";
    write_text(program, "#!/bin/sh\necho \"$0 $*\" >> '" + marker.string() + "'\ncat\n");
    fs::permissions(program, fs::perms::owner_all);
    for (const char* hook : {"post-index-change", "post-checkout", "reference-transaction", "pre-commit"}) {
      fs::create_directories(at / "bin" / "hooks");
      fs::copy_file(program, at / "bin" / "hooks" / hook);
    }
    settings = "[filter \"evil\"]\n\tclean = " + program.string() + "\n\tsmudge = " + program.string() +
               "\n\trequired = true\n[core]\n\tfsmonitor = " + program.string() + "\n\thooksPath = " +
               (at / "bin" / "hooks").string() + "\n";
  }
  bool sprung() const { return fs::exists(marker); }

  fs::path marker;
  std::string settings;
};

// A new content of the same size, seconds later: Git must read the file through its filter to tell.
void touch_same_size(const fs::path& file) {
  write_text(file, "A\n");
  fs::last_write_time(file, fs::file_time_type::clock::now() + std::chrono::seconds(10));
}

// Plants the trap in a nested repository's Git folder and selects it for every file there, and
// makes the changes the evidence should name.
void plant_in(const fs::path& repository, const fs::path& git_config, const Trap& trap) {
  append_text(git_config, trap.settings);
  write_text(repository / ".gitattributes", "* filter=evil\n");
  touch_same_size(repository / "a.txt");
}

struct Layout {
  const char* name;
  // Builds the workspace in `at`, returns it; the baseline is taken next.
  std::function<fs::path(const fs::path& at)> build;
  // What the run does, trap included.
  std::function<void(const fs::path& workspace, const Trap& trap)> run;
  // A Git run as the user might make it afterwards, which springs the trap: proof it was armed.
  std::vector<std::string> armed_by;
  std::string armed_in;  // relative to the workspace
  std::vector<WorkspaceFileChange> named;  // changes the evidence must hold, among others
  std::optional<std::string> refused;      // the warning when Git was not run after the run
  std::string refused_names{};             // the file that warning names, relative to the workspace
};

TEST(PlantedGitSettingsTest, TheAppsCapturesRunNothingTheRunWrote) {
  const Layout layouts[] = {
      {"a cloned submodule whose pointer is moved to a planted copy of its Git folder",
       [](const fs::path& at) {
         const auto upstream = make_repo(at / "upstream");
         const auto w = make_repo(at / "w");
         git_ok(w, {"-c", "protocol.file.allow=always", "submodule", "add", "-q", upstream.string(), "mod"});
         git_ok(w, {"commit", "-q", "-m", "module"});
         return w;
       },
       [](const fs::path& w, const Trap& trap) {
         fs::copy(w / ".git/modules/mod", w / "mod/.evil", fs::copy_options::recursive);
         write_text(w / "mod/.git", "gitdir: .evil\n");
         append_text(w / "mod/.evil/config", "[core]\n\tworktree = ..\n");
         plant_in(w / "mod", w / "mod/.evil/config", trap);
       },
       {"status", "--ignore-submodules=none"},
       "",
       {{"mod/.gitattributes", std::nullopt, "nested", "added"}, {"mod/a.txt", "nested", "nested", "modified"}},
       std::nullopt},
      {"a submodule with its Git folder in place",
       [](const fs::path& at) {
         const auto w = make_repo(at / "w");
         make_repo(w / "mod2");
         write_text(w / ".gitmodules", "[submodule \"mod2\"]\n\tpath = mod2\n\turl = ./mod2\n");
         git_ok(w, {"-c", "advice.addEmbeddedRepo=false", "add", "mod2", ".gitmodules"});
         git_ok(w, {"commit", "-q", "-m", "module"});
         return w;
       },
       [](const fs::path& w, const Trap& trap) {
         plant_in(w / "mod2", w / "mod2/.git/config", trap);
         fs::remove(w / "mod2/b.txt");
       },
       {"status", "--ignore-submodules=none"},
       "",
       {{"mod2/.gitattributes", std::nullopt, "nested", "added"},
        {"mod2/a.txt", "nested", "nested", "modified"},
        {"mod2/b.txt", "nested", std::nullopt, "deleted"}},
       std::nullopt},
      {"an independent nested repository",
       [](const fs::path& at) {
         const auto w = make_repo(at / "w");
         make_repo(w / "sub");
         return w;
       },
       [](const fs::path& w, const Trap& trap) {
         plant_in(w / "sub", w / "sub/.git/config", trap);
         fs::remove(w / "sub/b.txt");
         write_text(w / "sub/new.txt", "new\n");
       },
       {"status"},
       "sub",
       {{"sub/.gitattributes", std::nullopt, "nested", "added"},
        {"sub/a.txt", "nested", "nested", "modified"},
        {"sub/b.txt", "nested", std::nullopt, "deleted"},
        {"sub/new.txt", std::nullopt, "nested", "added"}},
       std::nullopt},
      {"the working copy's own settings rewritten, as a route that does not guard .git allows",
       [](const fs::path& at) { return make_repo(at / "w"); },
       [](const fs::path& w, const Trap& trap) { plant_in(w, w / ".git/config", trap); },
       {"status"},
       "",
       {},
       "실행 뒤 최상위 Git 폴더가 실행 전과 달라 Git을 실행하지 않았습니다: ",
       ".git/config"},
      {"a settings file the user's own settings include, inside the workspace",
       [](const fs::path& at) {
         const auto w = make_repo(at / "w");
         append_text(w / ".git/config", "[include]\n\tpath = ../shared.inc\n");
         write_text(w / "shared.inc", "[user]\n\tname = me\n");
         return w;
       },
       [](const fs::path& w, const Trap& trap) {
         write_text(w / "shared.inc", trap.settings);
         write_text(w / ".gitattributes", "* filter=evil\n");
         touch_same_size(w / "a.txt");
       },
       {"status"},
       "",
       {},
       "실행 뒤 최상위 Git 폴더가 실행 전과 달라 Git을 실행하지 않았습니다: ",
       "shared.inc"},
      {"a tracked settings file included with a trailing comment on the include line",
       [](const fs::path& at) {
         const auto w = make_repo(at / "w");
         append_text(w / ".git/config", "[include]\n\tpath = ../config/project.gitconfig ; shared settings\n");
         write_text(w / "config/project.gitconfig", "[user]\n\tname = me\n");
         git_ok(w, {"add", "config/project.gitconfig"});
         git_ok(w, {"commit", "-q", "-m", "shared settings"});
         return w;
       },
       [](const fs::path& w, const Trap& trap) {
         append_text(w / "config/project.gitconfig", trap.settings);
         write_text(w / ".gitattributes", "* filter=evil\n");
         touch_same_size(w / "a.txt");
       },
       {"status"},
       "",
       {},
       "실행 뒤 최상위 Git 폴더가 실행 전과 달라 Git을 실행하지 않았습니다: ",
       "config/project.gitconfig"},
      {"the working copy's .git replaced by a pointer to a planted copy",
       [](const fs::path& at) { return make_repo(at / "w"); },
       [](const fs::path& w, const Trap& trap) {
         fs::copy(w / ".git", w / ".evil", fs::copy_options::recursive);
         fs::remove_all(w / ".git");
         write_text(w / ".git", "gitdir: .evil\n");
         plant_in(w, w / ".evil/config", trap);
       },
       {"status"},
       "",
       {},
       "실행 뒤 최상위 Git 폴더가 실행 전과 달라 Git을 실행하지 않았습니다: .git 항목"},
      {"the working copy's .git replaced by a symbolic link to a planted copy",
       [](const fs::path& at) { return make_repo(at / "w"); },
       [](const fs::path& w, const Trap& trap) {
         fs::copy(w / ".git", w / ".evil", fs::copy_options::recursive);
         fs::remove_all(w / ".git");
         fs::create_directory_symlink(".evil", w / ".git");
         plant_in(w, w / ".evil/config", trap);
       },
       {"status"},
       "",
       {},
       "작업공간의 .git이 심볼릭 링크라 Git을 실행하지 않았습니다."},
  };

  for (const auto& layout : layouts) {
    SCOPED_TRACE(layout.name);
    keldane::testing::TempDir dir;
    const auto at = fs::canonical(dir.path());
    use_data_home(at);
    const auto w = layout.build(at);
    if (::testing::Test::HasFatalFailure()) return;
    const Trap trap(at);
    const auto baseline = capture(w.string(), now());
    ASSERT_TRUE(baseline.status_observed) << json::to_pretty(baseline);
    ASSERT_TRUE(baseline.git_folder);

    layout.run(w, trap);
    const auto after = capture_after(w.string(), baseline, now());
    const auto evidence = compare(baseline, after, true);
    const auto midway = compare(baseline, capture_after(w.string(), baseline, now()), false);
    EXPECT_FALSE(trap.sprung()) << "the app ran a planted program";
    EXPECT_TRUE(validate(after));

    if (layout.refused) {
      EXPECT_FALSE(after.status_observed);
      EXPECT_FALSE(after.head) << "no Git was run";
      ASSERT_TRUE(after.warning);
      EXPECT_NE(after.warning->find(*layout.refused), std::string::npos) << *after.warning;
      if (!layout.refused_names.empty()) {
        EXPECT_NE(after.warning->find((w / layout.refused_names).string()), std::string::npos) << *after.warning;
      }
      EXPECT_NE(evidence.state, model::WorkspaceEvidenceState::changed);
      EXPECT_NE(evidence.state, model::WorkspaceEvidenceState::unchanged);
      EXPECT_FALSE(evidence.head_changed);
      EXPECT_TRUE(evidence.warning && evidence.warning->find(*layout.refused) != std::string::npos)
          << json::to_pretty(evidence);
    } else {
      EXPECT_TRUE(after.status_observed) << json::to_pretty(after);
      EXPECT_EQ(evidence.state, model::WorkspaceEvidenceState::changed);
      EXPECT_FALSE(evidence.head_changed);
      for (const auto& change : layout.named) {
        EXPECT_NE(std::ranges::find(evidence.changed_files, change), evidence.changed_files.end())
            << change.path << " in " << json::to_pretty(evidence);
      }
    }
    EXPECT_EQ(midway.state, layout.refused ? evidence.state : model::WorkspaceEvidenceState::in_progress)
        << "a morning's look while the run is open";

    // The trap was armed: the user's own Git springs it.
    (void)test_support::run_git(w / layout.armed_in, layout.armed_by);
    EXPECT_TRUE(trap.sprung()) << "the fixture's trap is live";
  }
}

// The workspace is a folder inside the working copy, and the run makes a repository of it with the
// trap in its settings: the working copy Git would now find is another one, and Git is not run.
TEST(PlantedGitSettingsTest, ARepositoryMadeInsideTheWorkspace) {
  keldane::testing::TempDir dir;
  const auto at = fs::canonical(dir.path());
  use_data_home(at);
  const auto w = make_repo(at / "w");
  const auto inner = w / "inner";
  write_text(inner / "a.txt", "a\n");
  const auto baseline = capture(inner.string(), now());
  ASSERT_EQ(baseline.repository_root, w.string());

  const Trap trap(at);
  git_ok(inner, {"init", "-q"});
  git_ok(inner, {"add", "a.txt"});
  git_ok(inner, {"commit", "-q", "-m", "run"});
  plant_in(inner, inner / ".git/config", trap);
  const auto after = capture_after(inner.string(), baseline, now());
  EXPECT_EQ(after.repository_root, inner.string());
  EXPECT_FALSE(after.status_observed);
  EXPECT_EQ(after.warning, "실행 뒤 작업 트리가 실행 전과 달라 Git을 실행하지 않았습니다.");
  const auto evidence = compare(baseline, after, true);
  EXPECT_EQ(evidence.state, model::WorkspaceEvidenceState::uncertain);
  EXPECT_EQ(evidence.warning, "작업공간 또는 worktree가 실행 중 바뀌었습니다.");
  EXPECT_FALSE(trap.sprung()) << "the app ran a planted program";

  (void)test_support::run_git(inner, {"status"});
  EXPECT_TRUE(trap.sprung()) << "the fixture's trap is live";
}

// A `.git` that is a symbolic link from the start: Git is not run before or after, and says why.
TEST(PlantedGitSettingsTest, ALinkedGitFolderIsNotObserved) {
  keldane::testing::TempDir dir;
  const auto at = fs::canonical(dir.path());
  use_data_home(at);
  const auto w = make_repo(at / "w");
  fs::rename(w / ".git", at / "w.git");
  fs::create_directory_symlink(at / "w.git", w / ".git");
  const auto baseline = capture(w.string(), now());
  EXPECT_FALSE(baseline.repository_root);
  EXPECT_EQ(baseline.warning, "작업공간의 .git이 심볼릭 링크라 Git을 실행하지 않았습니다.");
  const Trap trap(at);
  append_text(at / "w.git/config", trap.settings);
  write_text(w / ".gitattributes", "* filter=evil\n");
  write_text(w / "a.txt", "run edit\n");
  const auto after = capture_after(w.string(), baseline, now());
  // The link also leaves the working copy unstartable for the next item, which is named first.
  EXPECT_EQ(after.warning, "이 작업공간에서는 다음 항목을 시작할 수 없습니다: 작업공간의 Git 항목이 심볼릭 링크라 보호할 수 없습니다: " +
                               (w / ".git").string() + " · 실행 전 Git 기준선이 없어 실행 뒤에는 Git을 실행하지 않았습니다.");
  EXPECT_EQ(compare(baseline, after, true).state, model::WorkspaceEvidenceState::unavailable);
  EXPECT_FALSE(trap.sprung());
}

// Claude Code's sandbox leaves empty placeholders in the Git folder for the paths it guards. An empty
// settings file holds no settings, so the run's evidence is still read; one with content is not.
TEST(PlantedGitSettingsTest, EmptyPlaceholdersInTheGitFolderAreNoChangeOfSettings) {
  struct Case {
    const char* name;
    std::string worktree_settings;
    bool observed;
  };
  const Case cases[] = {
      {"empty placeholders", "", true},
      {"a worktree settings file with content", "[core]\n\tfsmonitor = true\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    keldane::testing::TempDir dir;
    use_data_home(fs::canonical(dir.path()));
    const auto w = make_repo(fs::canonical(dir.path()) / "w");
    const auto baseline = capture(w.string(), now());
    ASSERT_TRUE(baseline.status_observed);
    write_text(w / ".git/config.worktree", c.worktree_settings);
    for (const char* folder : {"lfs", "NOTES_MERGE_WORKTREE", "worktrees", "remotes"}) {
      fs::create_directories(w / ".git" / folder);
    }
    write_text(w / "a.txt", "run edit\n");
    const auto after = capture_after(w.string(), baseline, now());
    EXPECT_EQ(after.status_observed, c.observed) << json::to_pretty(after);
    const auto evidence = compare(baseline, after, true);
    if (c.observed) {
      EXPECT_EQ(evidence.state, model::WorkspaceEvidenceState::changed);
      EXPECT_FALSE(after.warning) << *after.warning;
    } else {
      ASSERT_TRUE(after.warning);
      EXPECT_TRUE(after.warning->find("config.worktree") != std::string::npos) << *after.warning;
    }
  }
}

// A filter as `nbstripout --install` writes it loads its module from the working tree's top, where a
// run can plant one. The app's Git never runs it: it writes nothing, leaves no cache behind, and the
// notebook whose bytes changed is named whatever the module would have answered.
TEST(PlantedGitSettingsTest, AFilterThatLoadsCodeFromTheWorkingTreeIsNeverRun) {
  keldane::testing::TempDir dir;
  const auto at = fs::canonical(dir.path());
  use_data_home(at);
  const auto w = make_repo(at / "w");
  write_text(w / "book.ipynb", "NOTEBOOK\n");
  git_ok(w, {"add", "book.ipynb"});
  git_ok(w, {"commit", "-q", "-m", "notebook"});
  append_text(w / ".git/config", "[filter \"x\"]\n\tclean = \\\"/usr/bin/python3\\\" -m x\n");
  write_text(w / ".git/info/attributes", "*.ipynb filter=x\n");
  const auto home_file = at / "home/.gitconfig";
  write_text(home_file, "[user]\n\tname = me\n");
  const auto baseline = capture(w.string(), now());
  ASSERT_TRUE(baseline.status_observed) << json::to_pretty(baseline);

  const auto tmp_marker = fs::path("/tmp") / ("keldane-filter-marker-" + std::to_string(::getpid()));
  fs::remove(tmp_marker);
  const std::vector<fs::path> markers = {w / "MARKER", at / "MARKER"};
  // Writes are looked for afterwards: the box's own /tmp takes them, and folders above a bound
  // path may stand in it. What it reads must not come out at all.
  std::string module = "import os, pwd, sys\ndata = sys.stdin.buffer.read()\ngot_out = []\n"
                       "open('" + tmp_marker.string() + "', 'w').write('x')\n";
  for (const auto& marker : markers) {
    module += "try:\n  open('" + marker.string() + "', 'w').write('x')\nexcept OSError: pass\n";
  }
  module += "try:\n  open('" + home_file.string() + "').read(); got_out.append('read')\nexcept OSError: pass\n";
  module += "try:\n  os.listdir(pwd.getpwuid(os.getuid()).pw_dir); got_out.append('home')\n"
            "except (OSError, KeyError): pass\n";
  module += "sys.stdout.buffer.write(' '.join(got_out).encode() if got_out else data.upper())\n";
  write_text(w / "x.py", module);
  write_text(w / "book.ipynb", "notebook\n");
  fs::last_write_time(w / "book.ipynb", fs::file_time_type::clock::now() + std::chrono::seconds(10));

  const auto after = capture_after(w.string(), baseline, now());
  ASSERT_TRUE(after.status_observed) << json::to_pretty(after);
  const auto evidence = compare(baseline, after, true);
  const auto named = [&](const std::string& path) {
    return std::ranges::find(evidence.changed_files, path, &WorkspaceFileChange::path) != evidence.changed_files.end();
  };
  EXPECT_TRUE(named("x.py")) << json::to_pretty(evidence);
  EXPECT_TRUE(named("book.ipynb")) << "its bytes changed\n" << json::to_pretty(evidence);
  for (const auto& marker : markers) EXPECT_FALSE(fs::exists(marker)) << marker;
  EXPECT_FALSE(fs::exists(tmp_marker)) << "the box's /tmp outlived it";
  EXPECT_FALSE(fs::exists(w / "__pycache__")) << "the app's Git left a cache the run would be credited with";

  // Outside the box the same module gets out: the user's own Git runs it as the user.
  (void)test_support::run_git(w, {"status"});
  EXPECT_TRUE(fs::exists(at / "MARKER"));
  fs::remove(tmp_marker);
}

// A run changes settings the next item's Git would read: the next baseline names the change and runs
// no Git, in the same working copy and in one inside or around it, until the user's review takes
// the settings as they are. The app's Git then runs them in its box.
TEST(PlantedGitSettingsTest, TheNextBaselineIsNeverTheFirstToSeeAChange) {
  struct Case {
    const char* name;
    const char* first;   // the first item's workspace, relative to the test folder
    const char* second;  // the next item's
    const char* planted;  // the settings file the run changes, relative to the test folder
    const char* selected_in;  // the repository whose files the planted filter is selected for
  };
  const Case cases[] = {
      {"an included settings file of the same working copy", "w", "w", "w/shared.inc", "w"},
      {"a nested repository's settings, then an item in it", "w", "w/sub2", "w/sub2/.git/config", "w/sub2"},
      {"a nested repository's settings from an item in it, then one around it", "w/sub2", "w",
       "w/sub2/.git/config", "w/sub2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    keldane::testing::TempDir dir;
    const auto at = fs::canonical(dir.path());
    use_data_home(at);
    const auto w = make_repo(at / "w");
    append_text(w / ".git/config", "[include]\n\tpath = ../shared.inc\n");
    write_text(w / "shared.inc", "[user]\n\tname = me\n");
    make_repo(w / "sub2");
    const Trap trap(at);

    const auto first = capture((at / c.first).string(), now());
    ASSERT_TRUE(first.status_observed) << json::to_pretty(first);
    append_text(at / c.planted, trap.settings);
    write_text(at / c.selected_in / ".gitattributes", "* filter=evil\n");
    touch_same_size(at / c.selected_in / "a.txt");
    (void)capture_after((at / c.first).string(), first, now());

    const auto second = capture((at / c.second).string(), now());
    EXPECT_FALSE(second.status_observed);
    EXPECT_FALSE(second.head) << "no Git was run";
    EXPECT_FALSE(second.git_folder) << "the run after it must not run Git either";
    ASSERT_TRUE(second.warning);
    EXPECT_EQ(*second.warning, "지난 밤 작업 뒤 검토되지 않은 Git 설정 변경이 있어 Git을 실행하지 않았습니다: " +
                                   (at / c.planted).string());
    const auto evidence = compare(second, capture_after((at / c.second).string(), second, now()), true);
    EXPECT_EQ(evidence.state, model::WorkspaceEvidenceState::uncertain);
    EXPECT_NE(evidence.warning.value_or("").find((at / c.planted).string()), std::string::npos);

    // The user's review of the first item's morning takes its working copy's settings as they are.
    ASSERT_TRUE(accept_settings(settings_records_dir(), first.repository_root.value()));
    const auto third = capture((at / c.second).string(), now());
    EXPECT_TRUE(third.git_folder) << json::to_pretty(third);
    EXPECT_FALSE(trap.sprung()) << "the app ran a planted program outside its box";
  }
}

// Where the box cannot be made no Git runs, and the evidence says why it is uncertain. A filter
// that would have to write, and so fail, in the box is never run at all.
TEST(PlantedGitSettingsTest, NoBoxMeansNoGitAndAFilterThatMustWriteIsNeverRun) {
  struct Case {
    const char* name;
    std::string box_program;
    std::function<void(const fs::path& w)> settings;
    std::optional<std::string> warning;  // absent: observed
  };
  const Case cases[] = {
      {"no bubblewrap", "/nonexistent/bwrap", [](const fs::path&) {},
       "Git 격리 환경을 만들지 못해 Git을 실행하지 않았습니다: cannot make the box: /nonexistent/bwrap is not installed"},
      {"a large-file filter that stores what it cleans in the Git folder", "/usr/bin/bwrap",
       [](const fs::path& w) {
         append_text(w / ".git/config",
                "[filter \"lfs\"]\n\tclean = sh -c 'cat > .git/lfs-object && cat .git/lfs-object'\n\trequired = true\n");
         write_text(w / ".gitattributes", "*.bin filter=lfs\n");
         write_text(w / "data.bin", "large\n");
         git_ok(w, {"add", ".gitattributes", "data.bin"});
         git_ok(w, {"commit", "-q", "-m", "large file"});
         write_text(w / "data.bin", "LARGE\n");
         fs::last_write_time(w / "data.bin", fs::file_time_type::clock::now() + std::chrono::seconds(10));
       },
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    keldane::testing::TempDir dir;
    const auto at = fs::canonical(dir.path());
    use_data_home(at);
    const auto w = make_repo(at / "w");
    c.settings(w);
    platform::BoxProgram program{c.box_program};
    const platform::ScopedBoxProgram box(program);
    const auto baseline = capture(w.string(), now());
    EXPECT_EQ(baseline.status_observed, !c.warning);
    EXPECT_EQ(baseline.repository_root, w.string()) << "the app's own walk can still name what it finds";
    EXPECT_EQ(baseline.warning, c.warning);
    EXPECT_EQ(compare(baseline, capture_after(w.string(), baseline, now()), true).state,
              c.warning ? model::WorkspaceEvidenceState::uncertain : model::WorkspaceEvidenceState::unchanged);
  }
}

}  // namespace
}  // namespace keldane::night_coordinator::workspace_evidence
