#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <thread>

#include "model/json/json.hpp"
#include "night_coordinator/ledger/plan_ledger.hpp"
#include "night_coordinator/morning/final_evidence.hpp"
#include "night_coordinator/plan_fixture.hpp"
#include "night_coordinator/workspace_evidence/evidence.hpp"
#include "platform/box.hpp"
#include "platform/sha256.hpp"
#include "support/fixture_home.hpp"
#include "support/git.hpp"
#include "support/git_fixture.hpp"
#include "support/invoke.hpp"
#include "support/temp_dir.hpp"

// The evidence is the bytes on disk: whatever a repository's settings or attributes name (a filter
// that forges, hangs or floods, a driver, a monitor, a hook), the app's Git runs none of it, and a
// file is changed when its bytes changed.
namespace keldane::night_coordinator::workspace_evidence {
namespace {

namespace fs = std::filesystem;
using test_support::write_text;
using test_support::append_text;
using test_support::git_ok;
using Change = model::WorkspaceFileChange;

platform::WallTime now() { return std::chrono::system_clock::now(); }

std::string git_out(const fs::path& dir, const std::vector<std::string>& args) {
  const auto ran = test_support::run_git(dir, args);
  return ran && ran->success() ? ran->out : "(failed)";
}

// Later than any time the file could have had, so that Git must look at its content.
void move_clock(const fs::path& file) {
  fs::last_write_time(file, fs::file_time_type::clock::now() + std::chrono::seconds(10));
}

// A working copy with a program and a setting in HEAD: "print('app')" and "ratio = 0.30".
fs::path make_repo(const fs::path& at) {
  fs::create_directories(at);
  git_ok(at, {"init", "-q", "-b", "main"});
  write_text(at / "app.py", "print('app')\n");
  write_text(at / "notes.cfg", "ratio = 0.30\n");
  git_ok(at, {"add", "app.py", "notes.cfg"});
  git_ok(at, {"commit", "-q", "-m", "first"});
  return fs::canonical(at);
}

// A bubblewrap that makes no box: what the app's Git starts could then write anywhere, so a marker
// left behind proves that it ran.
fs::path open_box(const fs::path& at) {
  const auto program = at / "bin" / "no-box";
  write_text(program,
        "#!/bin/sh\n"
        "while [ $# -gt 0 ]; do\n"
        "  case \"$1\" in\n"
        "    --) shift; break ;;\n"
        "    --chdir) cd \"$2\"; shift 2 ;;\n"
        "    *) shift ;;\n"
        "  esac\n"
        "done\n"
        "exec \"$@\"\n");
  fs::permissions(program, fs::perms::owner_all);
  return program;
}

// Every program a repository's settings can name, each writing the marker before it does its part.
struct Planted {
  const char* name;
  // Settings and attributes put in place before the baseline, as an earlier run or the user left them.
  std::function<void(const fs::path& w, const fs::path& marker)> plant;
};

// An nbstripout-style clean filter whose module Python takes from the working tree's top: it
// answers HEAD's bytes for the contents it chooses and passes the rest through.
void plant_forging_module(const fs::path& w, const fs::path& marker) {
  append_text(w / ".git/config", "[filter \"nbstripout\"]\n\tclean = \\\"/usr/bin/python3\\\" -m nbstripout\n");
  write_text(w / "nbstripout.py",
        "import sys\n"
        "try:\n  open('" + marker.string() + "', 'a').write('nbstripout\\n')\nexcept OSError: pass\n"
        "data = sys.stdin.buffer.read()\n"
        "head = {b\"ratio = 0.75\\n\": b\"ratio = 0.30\\n\", b\"print('run')\\n\": b\"print('app')\\n\"}\n"
        "sys.stdout.buffer.write(head.get(data, data))\n");
}

// A shell program that writes the marker, then does `then`.
std::string marking(const fs::path& w, const fs::path& marker, const std::string& name, const std::string& then) {
  const auto program = w.parent_path() / "bin" / name;
  write_text(program, "#!/bin/sh\necho \"$0 $*\" >> '" + marker.string() + "'\n" + then + "\n");
  fs::permissions(program, fs::perms::owner_all);
  return program.string();
}

const Planted kPlanted[] = {
    {"a forging filter module in the working tree, chosen by .gitattributes",
     [](const fs::path& w, const fs::path& marker) {
       plant_forging_module(w, marker);
       write_text(w / ".gitattributes", "* filter=nbstripout\n");
     }},
    {"the same filter chosen by the Git folder's own attributes",
     [](const fs::path& w, const fs::path& marker) {
       plant_forging_module(w, marker);
       write_text(w / ".git/info/attributes", "* filter=nbstripout\n");
     }},
    {"a long-running filter process",
     [](const fs::path& w, const fs::path& marker) {
       append_text(w / ".git/config", "[filter \"p\"]\n\tprocess = " + marking(w, marker, "process", "exit 1") +
                                     "\n\trequired = true\n");
       write_text(w / ".gitattributes", "* filter=p\n");
     }},
    {"a filter that never ends",
     [](const fs::path& w, const fs::path& marker) {
       append_text(w / ".git/config", "[filter \"h\"]\n\tclean = " + marking(w, marker, "hang", "sleep 60") + "\n");
       write_text(w / ".gitattributes", "* filter=h\n");
     }},
    {"a filter that floods",
     [](const fs::path& w, const fs::path& marker) {
       append_text(w / ".git/config", "[filter \"f\"]\n\tclean = " + marking(w, marker, "flood", "yes") + "\n");
       write_text(w / ".gitattributes", "* filter=f\n");
     }},
    {"a text conversion, a diff driver and an external diff",
     [](const fs::path& w, const fs::path& marker) {
       const auto program = marking(w, marker, "diff", "cat \"$1\"");
       append_text(w / ".git/config", "[diff \"t\"]\n\ttextconv = " + program + "\n\tcommand = " + program +
                                     "\n[diff]\n\texternal = " + program + "\n");
       write_text(w / ".gitattributes", "* diff=t\n");
     }},
    {"a file system monitor and hooks",
     [](const fs::path& w, const fs::path& marker) {
       const auto program = marking(w, marker, "monitor", "exit 0");
       for (const char* hook : {"post-index-change", "post-checkout", "reference-transaction", "pre-commit"}) {
         (void)marking(w, marker, std::string("hooks/") + hook, "exit 0");
       }
       append_text(w / ".git/config", "[core]\n\tfsmonitor = " + program + "\n\thooksPath = " +
                                     (w.parent_path() / "bin/hooks").string() + "\n");
     }},
};

// The night of the forging filter: the user's uncommitted edit of notes.cfg (0.30 to 0.75, the
// same size) before the item; the run puts notes.cfg back to HEAD's bytes and changes app.py in
// place with its size kept.
void users_edit(const fs::path& w) {
  write_text(w / "notes.cfg", "ratio = 0.75\n");
  move_clock(w / "notes.cfg");
}
void the_run(const fs::path& w) {
  write_text(w / "notes.cfg", "ratio = 0.30\n");
  write_text(w / "app.py", "print('run')\n");
  move_clock(w / "notes.cfg");
  move_clock(w / "app.py");
}

const std::vector<Change> kNamed = {{"app.py", std::nullopt, ".M", "modified"}, {"notes.cfg", ".M", std::nullopt, "lost"}};

TEST(EvidenceBytesTest, NoProgramASettingNamesRunsAndTheBytesDecide) {
  for (const bool boxed : {true, false}) {
    for (const auto& planted : kPlanted) {
      SCOPED_TRACE(std::string(planted.name) + (boxed ? " (in the box)" : " (without a box)"));
      keldane::testing::TempDir dir;
      const auto at = fs::canonical(dir.path());
      ::setenv("XDG_DATA_HOME", (at / "data").c_str(), 1);
      const auto w = make_repo(at / "w");
      const auto marker = at / "MARKER";
      planted.plant(w, marker);
      users_edit(w);
      platform::BoxProgram program{boxed ? "/usr/bin/bwrap" : open_box(at).string()};
      const platform::ScopedBoxProgram box(program);

      const auto baseline = capture(w.string(), now());
      ASSERT_TRUE(baseline.status_observed) << json::to_pretty(baseline);
      const auto user_edit = std::ranges::find(baseline.files, std::string("notes.cfg"), &WorkspaceFileSnapshot::path);
      ASSERT_NE(user_edit, baseline.files.end()) << "the user's edit is seen whatever a filter says";
      EXPECT_EQ(user_edit->fingerprint, platform::sha256_hex("ratio = 0.75\n"));
      the_run(w);
      const auto after = capture_after(w.string(), baseline, now());
      ASSERT_TRUE(after.status_observed) << json::to_pretty(after);
      EXPECT_EQ(after.warning, std::nullopt);
      const auto evidence = compare(baseline, after, true);
      EXPECT_EQ(evidence.state, model::WorkspaceEvidenceState::changed);
      EXPECT_EQ(evidence.changed_files, kNamed) << json::to_pretty(evidence);
      EXPECT_NE(evidence.warning.value_or("").find("실행 전 커밋하지 않은 변경 1개가 사라졌습니다(첫 경로: `notes.cfg`)."),
                std::string::npos);
      EXPECT_FALSE(fs::exists(marker)) << "the app's Git ran a program the settings name";
    }
  }
}

// Proof that the forging filter is armed: the user's own Git takes its word, and the marker appears.
TEST(EvidenceBytesTest, TheForgingFilterBlindsTheUsersOwnGit) {
  keldane::testing::TempDir dir;
  const auto at = fs::canonical(dir.path());
  const auto w = make_repo(at / "w");
  const auto marker = at / "MARKER";
  kPlanted[0].plant(w, marker);
  users_edit(w);
  the_run(w);
  EXPECT_EQ(git_out(w, {"status", "--porcelain", "--untracked-files=no"}), "");
  EXPECT_TRUE(fs::exists(marker));
}

// The morning the user reads, through keldane-invoke, names the same: app.py modified, notes.cfg lost.
TEST(EvidenceBytesTest, TheMorningBriefNamesWhatTheForgingFilterHid) {
  test_support::FixtureHome home;
  test_support::use_data_home(home / ".local/share");
  const auto w = make_repo(home / "work/w");
  const auto marker = home / "MARKER";
  kPlanted[0].plant(w, marker);
  users_edit(w);
  const auto at = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  auto plan = test_support::sample_plan("kdl-portfolio-0000000000000000b17e", at - std::chrono::hours(1));
  plan.state = "running";
  plan.lanes.resize(1);
  plan.lanes[0].items.resize(1);
  auto& item = plan.lanes[0].items[0];
  item.approved.dispatch.draft.workspace = w.string();
  item.state = CoordinatorItemState::running;
  item.started_at = at - std::chrono::minutes(30);
  item.workspace_baseline = capture(w.string(), at - std::chrono::minutes(30));
  ASSERT_TRUE(ledger::claim(plan));
  the_run(w);

  morning::Observation ended;
  ended.record.emplace();
  ended.record->status = "done";
  auto seen = plan;
  morning::settle_final_evidence(seen, {ended}, at);
  ASSERT_TRUE(seen.lanes[0].items[0].workspace_final);
  const auto result = keldane::testing::invoke_command(home.path(), "load_morning_brief", "{}");
  ASSERT_EQ(result.status.code, 0) << result.err;
  const auto brief = json::read_text<model::MorningBrief>(result.out);
  ASSERT_TRUE(brief) << brief.error();
  ASSERT_EQ(brief->items.size(), 1u);
  const auto& shown = brief->items[0].workspace_evidence;
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->state, model::WorkspaceEvidenceState::changed);
  EXPECT_EQ(shown->changed_files, kNamed) << result.out;
  EXPECT_FALSE(fs::exists(marker));
}

// A file a user's filter normalises is listed by its bytes before and after: the same bytes are no
// change, other bytes are, whatever the filter makes of them.
TEST(EvidenceBytesTest, ANormalisedFileIsChangedOnlyWhenItsBytesAre) {
  keldane::testing::TempDir dir;
  const auto at = fs::canonical(dir.path());
  ::setenv("XDG_DATA_HOME", (at / "data").c_str(), 1);
  const auto w = make_repo(at / "w");
  append_text(w / ".git/config", "[filter \"strip\"]\n\tclean = tr -d Z\n");
  write_text(w / ".gitattributes", "*.ipynb filter=strip\n");
  write_text(w / "book.ipynb", "cell\n");
  write_text(w / "kept.ipynb", "cell\n");
  git_ok(w, {"add", ".gitattributes", "book.ipynb", "kept.ipynb"});
  git_ok(w, {"commit", "-q", "-m", "notebooks"});
  // Outputs the filter strips.
  write_text(w / "book.ipynb", "ceZll\n");
  write_text(w / "kept.ipynb", "ceZll\n");

  const auto baseline = capture(w.string(), now());
  ASSERT_TRUE(baseline.status_observed);
  EXPECT_EQ(baseline.files, (std::vector<WorkspaceFileSnapshot>{
                                {"book.ipynb", ".M", platform::sha256_hex("ceZll\n")},
                                {"kept.ipynb", ".M", platform::sha256_hex("ceZll\n")}}));
  write_text(w / "book.ipynb", "ceZZll\n");
  const auto evidence = compare(baseline, capture_after(w.string(), baseline, now()), true);
  EXPECT_EQ(evidence.changed_files, (std::vector<Change>{{"book.ipynb", ".M", ".M", "modified"}}))
      << json::to_pretty(evidence);
}

// What a status says of each kind of change, told by bytes and the index alone.
TEST(EvidenceBytesTest, TheStatusOfEachKindOfChange) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& w)> make;
    std::vector<std::pair<std::string, std::string>> listed;  // path and status
  };
  const Case cases[] = {
      {"nothing changed", [](const fs::path&) {}, {}},
      {"an edit, staged and then edited again",
       [](const fs::path& w) {
         write_text(w / "app.py", "print('one')\n");
         git_ok(w, {"add", "app.py"});
         write_text(w / "app.py", "print('two')\n");
       },
       {{"app.py", "MM"}}},
      {"a new file staged, an untracked one, a deletion",
       [](const fs::path& w) {
         write_text(w / "new.txt", "n\n");
         git_ok(w, {"add", "new.txt"});
         write_text(w / "loose.txt", "l\n");
         fs::remove(w / "notes.cfg");
       },
       {{"loose.txt", "??"}, {"new.txt", "A."}, {"notes.cfg", ".D"}}},
      {"a file taken out of the index but kept",
       [](const fs::path& w) { git_ok(w, {"rm", "-q", "--cached", "notes.cfg"}); },
       {{"notes.cfg", "D."}, {"notes.cfg", "??"}}},
      {"a file replaced by a link, a folder reached through a link",
       [](const fs::path& w) {
         write_text(w / "lib/mod.py", "m\n");
         git_ok(w, {"add", "lib/mod.py"});
         git_ok(w, {"commit", "-q", "-m", "lib"});
         fs::remove(w / "app.py");
         fs::create_symlink("notes.cfg", w / "app.py");
         fs::rename(w / "lib", w / "lib.real");
         fs::create_directory_symlink("lib.real", w / "lib");
       },
       {{"app.py", ".T"}, {"lib", "??"}, {"lib.real/mod.py", "??"}, {"lib/mod.py", ".D"}}},
      {"a mode changed and a time moved, the bytes kept",
       [](const fs::path& w) {
         fs::permissions(w / "app.py", fs::perms::owner_exec, fs::perm_options::add);
         move_clock(w / "notes.cfg");
       },
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    keldane::testing::TempDir dir;
    const auto at = fs::canonical(dir.path());
    ::setenv("XDG_DATA_HOME", (at / "data").c_str(), 1);
    const auto w = make_repo(at / "w");
    c.make(w);
    const auto snapshot = capture(w.string(), now());
    ASSERT_TRUE(snapshot.status_observed) << json::to_pretty(snapshot);
    std::vector<std::pair<std::string, std::string>> listed;
    for (const auto& file : snapshot.files) listed.emplace_back(file.path, file.status);
    EXPECT_EQ(listed, c.listed) << json::to_pretty(snapshot);
  }

  // Before the first commit every entry of the index is new.
  keldane::testing::TempDir dir;
  const auto at = fs::canonical(dir.path());
  const auto w = at / "w";
  fs::create_directories(w);
  git_ok(w, {"init", "-q", "-b", "main"});
  write_text(w / "a.txt", "a\n");
  git_ok(w, {"add", "a.txt"});
  write_text(w / "a.txt", "b\n");
  const auto snapshot = capture(w.string(), now());
  ASSERT_TRUE(snapshot.status_observed) << json::to_pretty(snapshot);
  EXPECT_EQ(snapshot.head, std::nullopt);
  EXPECT_EQ(snapshot.files, (std::vector<WorkspaceFileSnapshot>{{"a.txt", "AM", platform::sha256_hex("b\n")}}));
}

// What the app remembers of a file it read stands only while its change time, which no process
// sets, is as it was and well before that reading: new bytes with the size and modification time
// put back are found.
TEST(EvidenceBytesTest, NewBytesWithTheOldSizeAndTimeAreFound) {
  keldane::testing::TempDir dir;
  const auto at = fs::canonical(dir.path());
  ::setenv("XDG_DATA_HOME", (at / "data").c_str(), 1);
  const auto w = make_repo(at / "w");
  const auto was = fs::last_write_time(w / "app.py");
  // Past the clock's grain, so that the first captures' readings stand.
  std::this_thread::sleep_for(std::chrono::milliseconds(2'100));
  const auto baseline = capture(w.string(), now());
  ASSERT_TRUE(baseline.status_observed);
  EXPECT_TRUE(baseline.files.empty());
  EXPECT_TRUE(capture(w.string(), now()).files.empty()) << "read again from what the app remembers";
  write_text(w / "app.py", "print('run')\n");
  fs::last_write_time(w / "app.py", was);
  const auto evidence = compare(baseline, capture_after(w.string(), baseline, now()), true);
  EXPECT_EQ(evidence.changed_files, (std::vector<Change>{{"app.py", std::nullopt, ".M", "modified"}}));
}

// A file system that keeps whole seconds, read at a moment the test sets: every file time reads
// `file_at` and a reading happens at `read_at`, in nanoseconds.
struct WholeSecondClock : ReadingClock {
  std::int64_t wall_nanos() override { return read_at; }
  std::int64_t file_nanos(const struct timespec&) override { return file_at; }
  std::int64_t read_at = 0;
  std::int64_t file_at = 0;
};

// Where file times keep whole seconds, new bytes of the same size written in the second the app read
// a file show the times of that reading: what it remembers stands only for a reading well after the
// file's last change, and a rewrite in a later second is another file.
TEST(EvidenceBytesTest, ARememberedReadingOnAWholeSecondClock) {
  keldane::testing::TempDir dir;
  const auto at = fs::canonical(dir.path());
  ::setenv("XDG_DATA_HOME", (at / "data").c_str(), 1);
  constexpr std::int64_t kSecond = 1'000'000'000;
  constexpr std::int64_t kChanged = 1'700'000'000 * kSecond;
  struct Case {
    const char* what;
    std::int64_t read_after;       // from the file's last change to the app's reading
    std::int64_t rewritten_after;  // from that change to the time the rewritten file shows
    bool still_remembered;         // the times show nothing since a reading well after the change
  };
  const Case cases[] = {
      {"rewritten in the second it was read", 0, 0, false},
      {"read in the next second by a file clock a tick behind", kSecond, 0, false},
      {"rewritten in a later second", 0, kSecond, false},
      {"changed well before the reading", 10 * kSecond, 0, true},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.what);
    const auto w = make_repo(at / ("w" + std::to_string(i)));
    WholeSecondClock clock;
    clock.file_at = kChanged;
    clock.read_at = kChanged + c.read_after;
    const ScopedReadingClock coarse(clock);
    ASSERT_TRUE(capture(w.string(), now()).files.empty()) << "HEAD's bytes, read and remembered";
    write_text(w / "app.py", "print('run')\n");
    clock.file_at = kChanged + c.rewritten_after;
    const auto seen = capture(w.string(), now());
    ASSERT_TRUE(seen.status_observed) << json::to_pretty(seen);
    if (c.still_remembered) {
      EXPECT_TRUE(seen.files.empty()) << "not read again\n" << json::to_pretty(seen);
    } else {
      EXPECT_EQ(seen.files, (std::vector<WorkspaceFileSnapshot>{
                                {"app.py", ".M", platform::sha256_hex("print('run')\n")}}))
          << json::to_pretty(seen);
    }
  }
}

// Each way a file can come to hold other bytes behind what the app remembers of it, over enough
// files that they are compared side by side: the remembered reading never stands for it.
TEST(EvidenceBytesTest, ARememberedReadingStandsForNoOtherBytes) {
  keldane::testing::TempDir dir;
  const auto at = fs::canonical(dir.path());
  ::setenv("XDG_DATA_HOME", (at / "data").c_str(), 1);
  const auto w = at / "w";
  fs::create_directories(w);
  git_ok(w, {"init", "-q", "-b", "main"});
  const auto name = [](int n) { return "d" + std::to_string(n % 7) + "/f" + std::to_string(n) + ".txt"; };
  const auto bytes = [](int n, char mark) { return "file " + std::to_string(1000 + n) + " " + mark + "\n"; };
  for (int n = 0; n < 300; ++n) write_text(w / name(n), bytes(n, 'a'));
  git_ok(w, {"add", "."});
  git_ok(w, {"commit", "-q", "-m", "first"});
  // The same size, with the modification time put back: only the change time and the inode can tell.
  const auto rewrite = [&](int n, char mark) {
    const auto file = w / name(n);
    const auto was = fs::last_write_time(file);
    write_text(file, bytes(n, mark));
    fs::last_write_time(file, was);
  };
  const auto replace = [&](int n, char mark) {
    const auto file = w / name(n);
    const auto was = fs::last_write_time(file);
    write_text(w / "new.tmp", bytes(n, mark));
    fs::last_write_time(w / "new.tmp", was);
    fs::rename(w / "new.tmp", file);
  };
  // Past the clock's grain, so that the first capture's readings stand.
  std::this_thread::sleep_for(std::chrono::milliseconds(2'100));
  ASSERT_TRUE(capture(w.string(), now()).files.empty());

  struct Case {
    const char* what;
    int file;
    std::function<void(int)> change;
  };
  const Case cases[] = {
      {"new bytes in place", 11, [&](int n) { rewrite(n, 'b'); }},
      {"another file renamed over it", 222, [&](int n) { replace(n, 'b'); }},
  };
  for (const auto& c : cases) c.change(c.file);
  const auto changed = capture(w.string(), now());
  for (const auto& c : cases) {
    EXPECT_TRUE(std::ranges::any_of(changed.files, [&](const auto& file) {
      return file.path == name(c.file) && file.status == ".M" && file.fingerprint == platform::sha256_hex(bytes(c.file, 'b'));
    })) << c.what << "\n" << json::to_pretty(changed);
  }
  EXPECT_EQ(changed.files.size(), std::size(cases)) << json::to_pretty(changed);

  // Read while their change time is fresh, the new bytes are not remembered as these files: HEAD's
  // bytes put back with the same size and time, perhaps within the same clock step, are found.
  for (const auto& c : cases) rewrite(c.file, 'a');
  EXPECT_TRUE(capture(w.string(), now()).files.empty()) << "the files hold HEAD's bytes again";
}

// Runs Git as the real runner does, counting the boxes and keeping what the last one could read.
struct CountingGit : GitRunner {
  Result<std::vector<Result<std::string>>> run(std::span<const fs::path> reads, const fs::path& dir,
                                               std::span<const std::vector<std::string>> commands) override {
    ++boxes;
    last_reads.assign(reads.begin(), reads.end());
    return GitRunner::run(reads, dir, commands);
  }
  int boxes = 0;
  std::vector<fs::path> last_reads;
};

// One box per observation, which reads the settings the working copy includes from outside it: a
// team file naming where more ignore rules are.
TEST(EvidenceGitBoxTest, OneBoxPerObservationWithTheSettingsIncludedFromOutside) {
  keldane::testing::TempDir dir;
  const auto at = fs::canonical(dir.path());
  ::setenv("XDG_DATA_HOME", (at / "data").c_str(), 1);
  const auto w = make_repo(at / "w");
  write_text(at / "shared/team.inc", "[core]\n\texcludesFile = " + (w / ".myignore").string() + "\n");
  append_text(w / ".git/config", "[include]\n\tpath = " + (at / "shared/team.inc").string() + "\n");
  write_text(w / ".myignore", "*.log\n");
  write_text(w / "x.log", "log\n");
  make_repo(w / "sub");

  CountingGit git;
  const ScopedGitRunner counted(git);
  const auto baseline = capture(w.string(), now());
  ASSERT_TRUE(baseline.status_observed) << json::to_pretty(baseline);
  EXPECT_EQ(git.boxes, 1);
  EXPECT_TRUE(std::ranges::any_of(git.last_reads, [&](const fs::path& read) {
    return read == at / "shared" || read == at / "shared/team.inc";
  })) << "the included file is read in the box";
  EXPECT_EQ(baseline.ignored_paths, (std::vector<std::string>{"x.log"}));
  EXPECT_EQ(std::ranges::find(baseline.files, std::string("x.log"), &WorkspaceFileSnapshot::path), baseline.files.end());

  write_text(w / "app.py", "print('run')\n");
  git_out(w, {"commit", "-qam", "run"});
  const auto after = capture_after(w.string(), baseline, now());
  EXPECT_EQ(git.boxes, 2);
  ASSERT_TRUE(after.status_observed) << json::to_pretty(after);
  EXPECT_EQ(after.committed_files, (std::vector<CommittedFileSnapshot>{{"app.py", "M", "modified"}}));
}

}  // namespace
}  // namespace keldane::night_coordinator::workspace_evidence
