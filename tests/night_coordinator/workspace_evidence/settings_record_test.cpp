#include "night_coordinator/workspace_evidence/settings_record.hpp"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <fstream>
#include <functional>

#include "model/json/json.hpp"
#include "night_coordinator/workspace_evidence/evidence.hpp"
#include "support/counting_git_runner.hpp"
#include "support/file_bytes.hpp"
#include "support/git.hpp"
#include "support/git_fixture.hpp"
#include "support/temp_dir.hpp"

// The record of a working copy's Git settings and Git folders, as the baselines of a night keep it:
// a change stands until the user's review, and what the record folder holds is read as untrusted.
namespace keldane::night_coordinator::workspace_evidence {
namespace {

namespace fs = std::filesystem;
using test_support::write_text;
using test_support::append_text;
using test_support::git_ok;
using test_support::make_one_commit_repo;

constexpr std::string_view kUnreviewed = test_support::kUnreviewedGitSettings;
constexpr std::string_view kDamaged =
    "Git 설정 기록을 확인하지 못해 Git을 실행하지 않았습니다: Git 설정 기록이 손상되었거나 그 작업 사본의 것이 아닙니다: ";
constexpr std::string_view kOlder =
    "Git 설정 기록을 확인하지 못해 Git을 실행하지 않았습니다: Git 설정 기록이 Git 폴더와 훅을 담지 않은 이전 형식입니다. "
    "항목을 검토하면 새로 기록됩니다: ";
constexpr std::string_view kFilter = "[filter \"evil\"]\n\tclean = /bin/false\n\trequired = true\n";

platform::WallTime now() { return std::chrono::system_clock::now(); }

using CountingRunner = test_support::CountingGitRunner;

// A test folder whose data home holds the records.
struct Fixture {
  Fixture() : at(fs::canonical(dir.path())) { ::setenv("XDG_DATA_HOME", (at / "data").c_str(), 1); }
  fs::path record_of(const fs::path& root) const { return settings_record_path(settings_records_dir(), root.string()); }

  keldane::testing::TempDir dir;
  fs::path at;
};

// A baseline that ran no Git, and says why.
void expect_refused(const fs::path& workspace, const std::string& warning) {
  CountingRunner counting;
  const ScopedGitRunner scoped(counting);
  const auto snapshot = capture(workspace.string(), now());
  EXPECT_FALSE(snapshot.status_observed);
  EXPECT_FALSE(snapshot.git_folder) << "the run after it must not run Git either";
  EXPECT_EQ(counting.runs, 0) << "no Git ran there";
  EXPECT_EQ(snapshot.warning.value_or(""), warning);
}

void expect_observed(const fs::path& workspace) {
  const auto snapshot = capture(workspace.string(), now());
  EXPECT_TRUE(snapshot.status_observed) << json::to_pretty(snapshot);
}

// A change is named at every later baseline of the working copy, the retry of the same item and the
// next item in another folder of it included, until the user's review takes it; naming it never
// takes it for the user's.
TEST(SettingsRecordTest, AChangeIsNamedUntilTheUsersReview) {
  Fixture f;
  const auto w = make_one_commit_repo(f.at / "w");
  fs::create_directories(w / "app");
  expect_observed(w);
  append_text(w / ".git/config", kFilter);
  const auto named = std::string(kUnreviewed) + (w / ".git/config").string();
  expect_refused(w, named);
  expect_refused(w, named);
  expect_refused(w / "app", named);
  ASSERT_TRUE(accept_settings(settings_records_dir(), w.string()));
  expect_observed(w);
}

// The repository's own settings are recorded however they stand at the first baseline, missing or
// empty: a run that writes them later is named.
TEST(SettingsRecordTest, TheCommonSettingsAreRecordedMissingOrEmpty) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& config)> first;
  };
  const Case cases[] = {
      {"missing", [](const fs::path& config) { fs::remove(config); }},
      {"empty", [](const fs::path& config) { write_text(config, ""); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    const auto w = make_one_commit_repo(f.at / "w");
    c.first(w / ".git/config");
    expect_observed(w);
    write_text(w / ".git/config", kFilter);
    expect_refused(w, std::string(kUnreviewed) + (w / ".git/config").string());
  }
}

// Git reads a settings file through its links: a change of the file a link leads to is a change,
// and so is a folder link on the way pointed at another folder, whose file Git then reads.
TEST(SettingsRecordTest, ALinkedSettingsFileIsFingerprintedByWhatGitReads) {
  {
    Fixture f;
    const auto w = make_one_commit_repo(f.at / "w");
    const auto sub = make_one_commit_repo(w / "sub");
    fs::rename(sub / ".git/config", sub / ".git/real-config");
    fs::create_symlink("real-config", sub / ".git/config");
    expect_observed(w);
    append_text(sub / ".git/real-config", kFilter);
    expect_refused(w, std::string(kUnreviewed) + (sub / ".git/config").string());
  }
  {
    Fixture f;
    const auto w = make_one_commit_repo(f.at / "w");
    append_text(w / ".git/config", "[include]\n\tpath = ../via/x.inc\n");
    write_text(w / "conf-a/x.inc", "[core]\n\tquotepath = false\n");
    write_text(w / "conf-b/x.inc", "[core]\n\tquotepath = false\n");
    fs::create_directory_symlink("conf-a", w / "via");
    expect_observed(w);
    fs::remove(w / "via");
    fs::create_directory_symlink("conf-b", w / "via");
    expect_refused(w, std::string(kUnreviewed) + (w / "via").string());
  }
}

// What the record folder holds is read as untrusted: a record that lost its own lines, names another
// working copy, reaches out of its own, or does not read is damage of its working copy alone,
// named, until the user's review of that working copy removes it. A copy under another name is no
// record.
TEST(SettingsRecordTest, ARecordIsReadAsUntrusted) {
  struct Case {
    const char* name;
    // Changes the record of `w`.
    std::function<void(SettingsRecord& record, const fs::path& w)> damage;
    std::string text{};  // written in place of the record when not empty
    std::string_view said = kDamaged;
  };
  const Case cases[] = {
      {"its files emptied", [](SettingsRecord& record, const fs::path&) { record.files.clear(); }},
      {"its Git folders emptied", [](SettingsRecord& record, const fs::path&) { record.git_folders.clear(); }},
      {"its root changed", [](SettingsRecord& record, const fs::path&) { record.root = "/elsewhere"; }},
      {"a path that climbs out of the working copy",
       [](SettingsRecord& record, const fs::path& w) {
         record.files.push_back({(w / "../../../../etc/hostname").string(), "0000"});
       }},
      {"a Git folder that climbs out",
       [](SettingsRecord& record, const fs::path& w) { record.git_folders[0].path = (w / "../w/.git").string(); }},
      {"an older form", [](SettingsRecord& record, const fs::path&) { record.version = 1; }, "", kOlder},
      {"not a record", [](SettingsRecord&, const fs::path&) {}, "{\"version\": 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    const auto w = make_one_commit_repo(f.at / "w");
    const auto other = make_one_commit_repo(f.at / "other");
    expect_observed(w);
    expect_observed(other);
    const auto file = f.record_of(w);
    auto record = json::read_text<SettingsRecord>(test_support::read_bytes(file));
    ASSERT_TRUE(record) << record.error();
    c.damage(*record, w);
    write_text(file, c.text.empty() ? json::to_pretty(*record) : c.text);
    append_text(w / ".git/config", kFilter);

    expect_refused(w, std::string(c.said) + file.string());
    expect_observed(other);
    ASSERT_TRUE(accept_settings(settings_records_dir(), w.string()));
    EXPECT_FALSE(fs::exists(file));
    expect_observed(w);
  }

  // A copy saved under another name neither blocks nor survives as the record after the review.
  Fixture f;
  const auto w = make_one_commit_repo(f.at / "w");
  expect_observed(w);
  const auto file = f.record_of(w);
  fs::copy_file(file, file.parent_path() / "backup.json");
  fs::copy_file(file, file.parent_path() / (std::string(64, 'a') + ".json"));
  append_text(w / ".git/config", kFilter);
  expect_refused(w, std::string(kUnreviewed) + (w / ".git/config").string());
  ASSERT_TRUE(accept_settings(settings_records_dir(), w.string()));
  expect_observed(w);
}

// Each Git folder is recorded with its identity and its hooks: a later baseline that finds one new,
// moved, put in the place of another or with other hooks names it and runs no Git in that working
// copy, nor in one inside it, until the user's review.
TEST(SettingsRecordTest, AGitFolderThatIsNotTheRecordedOneIsNamed) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& w)> run;
    std::string named;  // relative to the working copy, with the reason
    const char* inside = nullptr;  // a working copy inside whose baseline is refused too
  };
  const Case cases[] = {
      {"a nested repository's parent moved away and a copy with a hook put in its place",
       [](const fs::path& w) {
         fs::rename(w / "lib", w / "lib_old");
         fs::create_directories(w / "lib");
         fs::copy(w / "lib_old/sub", w / "lib/sub", fs::copy_options::recursive);
         write_text(w / "lib/sub/.git/hooks/pre-commit", "#!/bin/sh\necho planted\n");
         write_text(w / "lib/sub/.git/info/attributes", "* filter=evil\n");
       },
       "lib/sub/.git (다른 Git 폴더로 바뀜)", "lib/sub"},
      {"a hook added", [](const fs::path& w) { write_text(w / ".git/hooks/pre-commit", "#!/bin/sh\n"); },
       ".git (hooks 변경)"},
      {"a sample hook made to run",
       [](const fs::path& w) {
         fs::rename(w / "lib/sub/.git/hooks/pre-commit.sample", w / "lib/sub/.git/hooks/pre-commit");
       },
       "lib/sub/.git (hooks 변경)", "lib/sub"},
      {"a hook's mode changed",
       [](const fs::path& w) {
         fs::permissions(w / ".git/hooks/pre-push.sample", fs::perms::owner_exec, fs::perm_options::remove);
       },
       ".git (hooks 변경)"},
      {"a hook's content changed in place",
       [](const fs::path& w) { append_text(w / "lib/sub/.git/hooks/pre-push.sample", "echo planted\n"); },
       "lib/sub/.git (hooks 변경)"},
      {"a new repository inside", [](const fs::path& w) { git_ok(w, {"init", "-q", "new"}); }, "new/.git (새 Git 폴더)"},
      {"a repository moved inside", [](const fs::path& w) { fs::rename(w / "lib", w / "lib2"); },
       "lib2/sub/.git (옮겨진 Git 폴더)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    const auto w = make_one_commit_repo(f.at / "w");
    make_one_commit_repo(w / "lib/sub");
    expect_observed(w);
    c.run(w);
    if (::testing::Test::HasFatalFailure()) return;
    const auto named = std::string(kUnreviewed) + (w / c.named).string();
    expect_refused(w, named);
    if (c.inside) {
      CountingRunner counting;
      const ScopedGitRunner scoped(counting);
      const auto inner = capture((w / c.inside).string(), now());
      EXPECT_FALSE(inner.status_observed);
      EXPECT_EQ(counting.runs, 0);
      EXPECT_TRUE(inner.warning && inner.warning->starts_with(kUnreviewed)) << inner.warning.value_or("");
    }
    ASSERT_TRUE(accept_settings(settings_records_dir(), w.string()));
    expect_observed(w);
    expect_observed(w);
  }
}

// The user's review of a working copy inside another takes its settings and Git folders as they now
// are, in the record of the one around it too: neither baseline names them again.
TEST(SettingsRecordTest, AReviewInsideAnotherWorkingCopyIsTakenByTheOneAroundIt) {
  Fixture f;
  const auto w = make_one_commit_repo(f.at / "w");
  const auto sub = make_one_commit_repo(w / "lib/sub");
  expect_observed(w);
  write_text(sub / ".git/hooks/pre-commit", "#!/bin/sh\n");
  append_text(sub / ".git/config", kFilter);
  expect_refused(sub, std::string(kUnreviewed) + (sub / ".git").string() + " (hooks 변경)");
  ASSERT_TRUE(accept_settings(settings_records_dir(), sub.string()));
  expect_observed(sub);
  expect_observed(w);
  // And a later change inside is named again, from either.
  append_text(sub / ".git/config", "[core]\n\tfsmonitor = true\n");
  expect_refused(w, std::string(kUnreviewed) + (sub / ".git/config").string());
  expect_refused(sub, std::string(kUnreviewed) + (sub / ".git/config").string());
}

}  // namespace
}  // namespace keldane::night_coordinator::workspace_evidence
