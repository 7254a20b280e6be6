// The chat's control tools read the same sources as the window: without the chat's own sessions.
#include "app/own_chat_sessions.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>

#include <chrono>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/night_forks.hpp"
#include "claude_dispatch/ledger/receipt.hpp"
#include "model/board.hpp"
#include "model/json/json.hpp"
#include "night_coordinator/launch.hpp"
#include "night_coordinator/ledger/plan_ledger.hpp"
#include "night_coordinator/plan_fixture.hpp"
#include "night_coordinator/worker/night_fixture.hpp"
#include "platform/time_text.hpp"
#include "support/fixture_home.hpp"
#include "support/invoke.hpp"
#include "support/own_chats.hpp"
#include "support/scoped_env.hpp"
#include "support/six_stores.hpp"

namespace keldane::app {
namespace {

using std::chrono::minutes;
using test_support::FixtureHome;

void write_claude_transcript(const FixtureHome& home, const test_support::Clock& at, const std::string& id,
                             const std::string& text) {
  home.write(".claude/projects/-work-app/" + id + ".jsonl",
             R"({"type":"user","cwd":"/work/app","sessionId":")" + id + R"(","timestamp":")" + at.text(minutes(5)) +
                 R"(","message":{"role":"user","content":")" + text + R"("}})" "\n");
}

TEST(OwnChatSessionsTest, TheChatToolsOverviewLeavesOutTheChatsOwnSessions) {
  FixtureHome home;
  test_support::ScopedEnv home_env("HOME", home.path().c_str());
  test_support::ScopedEnv data_env("XDG_DATA_HOME", (home / ".local/share").c_str());
  const test_support::Clock at{std::chrono::system_clock::now()};
  write_claude_transcript(home, at, "own-session", "What should run tonight?");
  write_claude_transcript(home, at, "user-session", "Fix the parser");
  test_support::write_own_chats(home, {{model::ChatProvider::claude_subscription, "own-session"},
                                       {model::ChatProvider::codex_subscription, "own-thread"}});
  const auto store = chat::ChatStore::open(home / ".local/share/keldane/operator-chat.sqlite3");
  ASSERT_TRUE(store) << store.error();

  EXPECT_EQ(own_chat_sessions(store), (std::set<std::string, std::less<>>{"claude:own-session", "codex:own-thread"}));
  EXPECT_TRUE(own_chat_sessions(Result<chat::ChatStore>(fail("no store"))).empty());

  const model::WorkspaceOverview overview = chat_tool_sources(store).overview();
  std::vector<std::string> ids;
  for (const auto& session : overview.snapshot.sessions) ids.push_back(session.id);
  EXPECT_EQ(ids, std::vector<std::string>{"claude:user-session"});
  ASSERT_EQ(overview.context_index.projects.size(), 1u);
  ASSERT_EQ(overview.context_index.projects[0].excerpts.size(), 1u);
  EXPECT_EQ(overview.context_index.projects[0].excerpts[0].text, "Fix the parser");
}

// Counts what changes in a folder: files created, removed, written or truncated, even for a moment.
class FolderChanges {
 public:
  explicit FolderChanges(const std::filesystem::path& folder) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    ::inotify_add_watch(fd_, folder.c_str(),
                        IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO);
  }
  ~FolderChanges() { ::close(fd_); }
  std::size_t count() const {
    std::size_t events = 0;
    alignas(inotify_event) char buffer[4096];
    for (ssize_t got; (got = ::read(fd_, buffer, sizeof buffer)) > 0;) {
      for (char* at = buffer; at < buffer + got; at += sizeof(inotify_event) + reinterpret_cast<inotify_event*>(at)->len) {
        ++events;
      }
    }
    return events;
  }

 private:
  int fd_;
};

// Each snapshot reads the chat's own threads; the read leaves the app's folder as it was, and a
// damaged conversation or one not yet started hides no other.
TEST(OwnChatSessionsTest, TheOwnThreadsAreReadInPlace) {
  FixtureHome home;
  const auto folder = home / ".local/share/keldane";
  const auto path = folder / "operator-chat.sqlite3";
  EXPECT_TRUE(own_chat_sessions_at(path).empty());
  EXPECT_FALSE(std::filesystem::exists(folder)) << "a missing store is not created";

  test_support::write_own_chats(home, {{model::ChatProvider::claude_subscription, "own-session"},
                                       {model::ChatProvider::codex_subscription, "own-thread"},
                                       {model::ChatProvider::codex_subscription, "damaged-thread"}});
  {
    auto store = chat::ChatStore::open(path);
    ASSERT_TRUE(store) << store.error();
    model::ChatTurnRequest request;
    request.provider = model::ChatProvider::codex_subscription;
    request.content = "not started yet";
    ASSERT_TRUE(store->create_session(request));
  }
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db,
                         "UPDATE operator_chat_sessions SET provider = 'gemini' "
                         "WHERE native_session_id = 'damaged-thread'",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);

  const FolderChanges changes(folder);
  EXPECT_EQ(own_chat_sessions_at(path), (std::set<std::string, std::less<>>{"claude:own-session", "codex:own-thread"}));
  EXPECT_EQ(sources_context_at(path).own_sessions, own_chat_sessions_at(path));
  EXPECT_EQ(changes.count(), 0u);
}

// The coordinator's plan once `done` holds of it.
night_coordinator::CoordinatorPlan wait_for(std::string_view plan_id,
                                            const std::function<bool(const night_coordinator::CoordinatorPlan&)>& done) {
  for (int i = 0; i < 300; ++i) {
    if (auto plan = night_coordinator::ledger::load(plan_id); plan && done(*plan)) return *plan;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ADD_FAILURE() << "the plan never reached the expected state";
  return night_coordinator::ledger::load(plan_id).value_or(night_coordinator::CoordinatorPlan{});
}

// A chat thread runs in the folder the app was started from. The night coordinator, a process of
// its own, leaves it out of its check for live sessions in an item's workspace, as the window
// does; a live session of the user's there still makes the item wait.
TEST(OwnChatSessionsTest, TheNightCoordinatorLeavesOutTheChatsOwnThreads) {
  using namespace std::chrono_literals;
  using State = night_coordinator::CoordinatorItemState;
  constexpr auto kPlanId = "kdl-portfolio-00000000000000000033";
  constexpr std::string_view kLiveId = "5c1a0000-0000-4000-8000-0000000000c4";
  const std::optional<std::string> outside_wait = "같은 실제 작업공간에서 외부 세션이 실행 중이라 종료 신호를 기다립니다.";
  struct Case {
    std::string_view name;
    bool own;
  };
  for (const Case& c : {Case{"the chat's own thread", true}, Case{"the user's session", false}}) {
    FixtureHome home;
    test_support::ScopedEnv home_env("HOME", home.path().c_str());
    test_support::ScopedEnv data_env("XDG_DATA_HOME", (home / ".local/share").c_str());
    const std::string workspace = test_support::make_repository(home / "work/app");
    const test_support::Clock at{std::chrono::system_clock::now()};
    // Claude Code reports the session running in the workspace now.
    home.write(".claude/projects/-work-app/" + std::string(kLiveId) + ".jsonl",
               R"({"type":"user","cwd":")" + workspace + R"(","sessionId":")" + std::string(kLiveId) +
                   R"(","timestamp":")" + at.text(minutes(1)) +
                   R"(","message":{"role":"user","content":"What should run tonight?"}})" "\n");
    home.write_script(".local/bin/claude", "if [ \"$1\" = agents ]; then printf '%s' '[{\"sessionId\":\"" +
                                               std::string(kLiveId) + "\",\"kind\":\"interactive\",\"status\":\"busy\"}]'; "
                                               "exit 0; fi\nexit 2\n");
    test_support::write_own_chats(
        home, {{model::ChatProvider::claude_subscription, c.own ? std::string(kLiveId) : "another-session"}});

    // One item due now, on a route this machine does not have: once past the workspace check it
    // is blocked at its start.
    auto plan = test_support::sample_plan(kPlanId, std::chrono::time_point_cast<std::chrono::nanoseconds>(
                                                       std::chrono::system_clock::now() - 1min));
    plan.lanes.resize(1);
    plan.lanes[0].capacity_pool = model::CapacityPool::api_credits;
    plan.lanes[0].items = {test_support::pending_item("a", 0, 1, model::Provider::grok)};
    plan.lanes[0].items[0].approved.dispatch.draft.workspace = workspace;
    ASSERT_TRUE(night_coordinator::ledger::claim(plan)) << c.name;
    const auto started =
        night_coordinator::launch_worker(kPlanId, "approval-1", night_coordinator::CoordinatorWorkerMode::initial,
                                         {std::filesystem::path(KELDANE_APP_PATH), 30s});
    ASSERT_TRUE(started) << c.name << ": " << started.error();

    // The first tick either waits for the live session or settles the item.
    const auto looked = wait_for(kPlanId, [](const night_coordinator::CoordinatorPlan& p) {
      const auto& item = p.lanes[0].items[0];
      return p.state != "accepted" && (p.state != "running" || item.waiting_reason.has_value());
    });
    ASSERT_EQ(looked.lanes.size(), 1u) << c.name;
    const auto& item = looked.lanes[0].items[0];
    if (c.own) {
      EXPECT_EQ(looked.state, "needs_attention") << c.name;
      EXPECT_EQ(item.state, State::blocked) << c.name;
      EXPECT_EQ(item.error, "승인한 grok 실행 경로를 더 이상 찾지 못했습니다.") << c.name;
      EXPECT_NE(item.waiting_reason, outside_wait) << c.name;
    } else {
      EXPECT_EQ(item.state, State::pending) << c.name;
      EXPECT_EQ(item.waiting_reason, outside_wait) << c.name;
    }
    // A coordinator still waiting would wait all night.
    if (looked.state == "running" && looked.worker_pid) ::kill(static_cast<pid_t>(*looked.worker_pid), SIGKILL);
  }
}

// The night worker names its fork in the run's receipt; the sources learn the fork from there. A
// run cut short before Claude Code printed the fork's id has its fork found by the run's marker
// in the workspace's transcripts, for a week of nights.
TEST(OwnChatSessionsTest, NightForksComeFromTheReceiptsThatNameThem) {
  FixtureHome home;
  test_support::ScopedEnv home_env("HOME", home.path().c_str());
  test_support::ScopedEnv data_env("XDG_DATA_HOME", (home / ".local/share").c_str());
  EXPECT_TRUE(night_forks().empty()) << "no receipt folder yet";

  const auto now = std::chrono::system_clock::now();
  auto receipt = [&](std::string key, std::string source, std::optional<std::string> fork,
                     std::optional<std::chrono::hours> started_ago = std::nullopt) {
    auto r = claude_dispatch::ledger::ClaudeRunReceipt::accepted("kdl-claude-" + key, std::move(source), "/work/app",
                                                                 "prompt", 7200, 40);
    r.fork_session_id = std::move(fork);
    if (started_ago) r.started_at = platform::format_rfc3339(now - *started_ago);
    EXPECT_TRUE(claude_dispatch::ledger::claim_receipt(r));
  };
  const auto fork_transcript = [&](const std::string& id, const std::string& key) {
    home.write(".claude/projects/-work-app/" + id + ".jsonl",
               R"({"type":"user","message":{"role":"user","content":"<keldane-night id=\"kdl-claude-)" + key +
                   R"(\"></keldane-night>"}})" "\n");
  };
  receipt("aa", "user-session", "fork-one");
  receipt("bb", "fork-one", "fork-two");
  receipt("cc", "user-session", std::nullopt);  // claimed, never started
  receipt("ee", "user-session", std::nullopt, std::chrono::hours(1));
  fork_transcript("fork-three", "ee");
  receipt("ff", "user-session", std::nullopt, std::chrono::hours(8 * 24));
  fork_transcript("fork-of-last-week", "ff");
  home.write(".local/share/keldane/night-runs/claude/kdl-claude-dd.json", "not a receipt");
  const std::map<std::string, std::string, std::less<>> expected = {
      {"claude:fork-one", "user-session"}, {"claude:fork-two", "fork-one"}, {"claude:fork-three", "user-session"}};
  EXPECT_EQ(night_forks(), expected);
  EXPECT_EQ(night_forks_at(home / "elsewhere", home / ".claude/projects", now),
            (std::map<std::string, std::string, std::less<>>{}));
  EXPECT_EQ(sources_context(Result<chat::ChatStore>(fail("no store"))).night_forks, expected);
  EXPECT_EQ(sources_context_at(home / "no-store.sqlite3").night_forks, expected);
}

// The night runs' forks, named by their receipts or found by their marker, are neither listed nor
// counted as the user's anywhere the window shows sessions: inbox, sidebar, board and watch. The
// plan reads them as it did, as children of the session they continue, and leaves them out itself.
TEST(OwnChatSessionsTest, TheWindowListsAndCountsNoneOfTheNightsSessions) {
  FixtureHome home;
  test_support::ScopedEnv home_env("HOME", home.path().c_str());
  test_support::ScopedEnv data_env("XDG_DATA_HOME", (home / ".local/share").c_str());
  const test_support::Clock at{std::chrono::system_clock::now()};
  const auto transcript = [&](const std::string& id, const std::string& text, int minutes_ago) {
    home.write(".claude/projects/-work-app/" + id + ".jsonl",
               R"({"type":"user","cwd":"/work/app","sessionId":")" + id + R"(","timestamp":")" +
                   at.text(minutes(minutes_ago)) + R"(","message":{"role":"user","content":")" + text + R"("}})" "\n");
  };
  const auto receipt = [&](const std::string& key, std::optional<std::string> fork) {
    auto r = claude_dispatch::ledger::ClaudeRunReceipt::accepted("kdl-claude-" + key, "user-session", "/work/app",
                                                                 "prompt", 7200, 40);
    r.fork_session_id = std::move(fork);
    r.started_at = at.text(minutes(50));
    ASSERT_TRUE(claude_dispatch::ledger::claim_receipt(r));
  };
  transcript("user-session", "Fix the parser", 60);
  transcript("fork-named", "night work", 40);
  receipt("aa", "fork-named");
  transcript("fork-unnamed", R"(<keldane-night id=\"kdl-claude-bb\"></keldane-night> night work)", 30);
  receipt("bb", std::nullopt);

  const auto run = testing::invoke_command(home.path(), "load_workspace_overview", "{}");
  ASSERT_EQ(run.status.code, 0) << run.err;
  const auto overview = json::read_text<model::WorkspaceOverview>(run.out);
  ASSERT_TRUE(overview) << overview.error();
  std::vector<std::string> listed;
  for (const auto& session : overview->snapshot.sessions) listed.push_back(session.id);
  EXPECT_EQ(listed, std::vector<std::string>{"claude:user-session"}) << "the inbox";
  const auto claude = std::ranges::find(overview->snapshot.providers, model::Provider::claude,
                                        &model::ProviderSummary::provider);
  ASSERT_NE(claude, overview->snapshot.providers.end());
  EXPECT_EQ(claude->session_count, 1u) << "the sidebar";
  EXPECT_EQ(overview->snapshot.sessions.front().child_count, 0u) << "no child either";
  ASSERT_EQ(overview->control_board.items.size(), 1u);
  EXPECT_EQ(overview->control_board.items.front().session_ids, std::vector<std::string>{"claude:user-session"});
  EXPECT_EQ(overview->tamsel_watch.observed_sessions, 1u);
  EXPECT_EQ(overview->tamsel_watch.quiet_sessions + overview->tamsel_watch.running_sessions, 1u);

  // The plan's own reading keeps the forks, marked, and knows them as the night's.
  const Result<chat::ChatStore> no_store = fail("no store");
  const auto taken = plan_sources(no_store).build_snapshot();
  EXPECT_EQ(taken.night_forks, (recommendation::NightForks{"claude:fork-named", "claude:fork-unnamed"}));
  std::size_t children = 0;
  for (const auto& session : taken.snapshot.sessions) {
    if (session.parent_native_id == std::optional<std::string>("user-session")) ++children;
  }
  EXPECT_EQ(children, 2u);
  EXPECT_EQ(sources_context(no_store).own_sessions, taken.night_forks);
}

// The sessions the night runs wrote, as the plan counts them: the forks and a Hermes task's own
// session; a Codex night turn's thread is the user's own and stays listed.
TEST(OwnChatSessionsTest, TheNightsSessionsAreThoseThePlanLeavesOut) {
  const auto run = [](model::Provider surface, std::optional<std::string> source, std::optional<std::string> own) {
    dispatch::GoalRun goal;
    goal.surface = surface;
    goal.source_session = std::move(source);
    goal.own_session = std::move(own);
    return goal;
  };
  const recommendation::NightRuns runs = {
      run(model::Provider::hermes, std::nullopt, "hermes:task-session"),
      run(model::Provider::codex, "codex:user-thread", "codex:user-thread"),
      run(model::Provider::claude, "claude:user", "claude:fork-a"),
      run(model::Provider::claude, "claude:user", std::nullopt),
  };
  EXPECT_EQ(recommendation::night_run_sessions({"claude:fork-b"}, runs),
            (recommendation::NightForks{"claude:fork-a", "claude:fork-b", "hermes:task-session"}));
}

// `PRAGMA wal_checkpoint(TRUNCATE)` on the store by the sqlite3 program: "busy|log|checkpointed".
std::string checkpoint_elsewhere(const std::filesystem::path& store) {
  int out[2];
  if (::pipe(out) != 0) return "pipe";
  const pid_t child = ::fork();
  if (child == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::close(out[0]);
    ::execl("/usr/bin/sqlite3", "sqlite3", store.c_str(), "PRAGMA wal_checkpoint(TRUNCATE);", nullptr);
    ::_exit(127);
  }
  ::close(out[1]);
  std::string answer;
  char buffer[256];
  for (ssize_t got; (got = ::read(out[0], buffer, sizeof buffer)) > 0;) answer.append(buffer, static_cast<std::size_t>(got));
  ::close(out[0]);
  ::waitpid(child, nullptr, 0);
  return answer;
}

// This process writes the chat store through SQLite's own VFS, whose connections hold POSIX locks
// on it; a descriptor of the file closed anywhere in the process drops them all. A connection in
// an open read transaction, one read of the own sessions, then another process's checkpoint that
// would truncate the log: the reader's hold still blocks it, and the reader's next read succeeds.
TEST(OwnChatSessionsTest, ReadingTheOwnThreadsKeepsThisProcesssLocksOnTheStore) {
  FixtureHome home;
  test_support::write_own_chats(home, {{model::ChatProvider::codex_subscription, "own-thread"}});
  const auto path = home / ".local/share/keldane/operator-chat.sqlite3";
  const auto store = chat::ChatStore::open(path);
  ASSERT_TRUE(store) << store.error();

  // A writer keeps the log in use, with a commit in it that the reader's snapshot reads.
  sqlite3* writer = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &writer), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(writer, "PRAGMA wal_autocheckpoint=0; UPDATE operator_chat_sessions SET title = title || '.'",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3* reader = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &reader), SQLITE_OK);
  const auto count = [&] {
    sqlite3_stmt* statement = nullptr;
    int rows = -1;
    if (sqlite3_prepare_v2(reader, "SELECT COUNT(*) FROM operator_chat_sessions", -1, &statement, nullptr) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW) {
      rows = sqlite3_column_int(statement, 0);
    }
    sqlite3_finalize(statement);
    return rows;
  };
  ASSERT_EQ(sqlite3_exec(reader, "BEGIN", nullptr, nullptr, nullptr), SQLITE_OK);
  ASSERT_EQ(count(), 1);

  EXPECT_EQ(own_chat_sessions(store), (std::set<std::string, std::less<>>{"codex:own-thread"}));

  // A process of its own, whose SQLite knows nothing of this one's connections.
  EXPECT_EQ(checkpoint_elsewhere(path).substr(0, 2), "1|") << "the checkpoint truncated the log under a reader";
  EXPECT_EQ(count(), 1) << sqlite3_errmsg(reader);
  sqlite3_exec(reader, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(reader);
  sqlite3_close(writer);
}

// The window builds a snapshot, which reads the own sessions, while a chat turn writes the store
// in the same process: every write succeeds, and every read lists at least each thread whose id
// was stored before it began.
TEST(OwnChatSessionsTest, SnapshotsReadTheOwnThreadsWhileATurnWritesThem) {
  FixtureHome home;
  test_support::write_own_chats(home, {{model::ChatProvider::codex_subscription, "thread-0"}});
  const auto store = chat::ChatStore::open(home / ".local/share/keldane/operator-chat.sqlite3");
  ASSERT_TRUE(store) << store.error();

  constexpr int kThreads = 150;
  std::atomic<int> stored{1};
  std::atomic<int> failed_writes{0};
  std::string first_failure;
  std::thread turn([&] {
    try {
      for (int i = 1; i <= kThreads; ++i) {
        model::ChatTurnRequest request;
        request.provider = model::ChatProvider::codex_subscription;
        request.content = "Which workspace is idle?";
        auto session = store->create_session(request);
        Status named = session ? store->set_native_session_id(session->id, "thread-" + std::to_string(i))
                               : Status(fail(session.error()));
        if (session) {
          chat::NewMessage message;
          message.role = "user";
          message.content = request.content;
          if (auto appended = store->append_message(session->id, message); !appended && named) named = fail(appended.error());
        }
        if (!named) {
          if (failed_writes++ == 0) first_failure = named.error();
          continue;
        }
        stored = i + 1;
      }
    } catch (...) {
      ++failed_writes;
    }
  });
  int reads = 0;
  int short_reads = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (stored.load() <= kThreads && std::chrono::steady_clock::now() < deadline) {
    const int at_least = stored.load();
    const auto own = sources_context(store).own_sessions;
    ++reads;
    if (static_cast<int>(own.size()) < at_least) ++short_reads;
  }
  turn.join();
  EXPECT_EQ(failed_writes.load(), 0) << first_failure;
  EXPECT_EQ(short_reads, 0) << "of " << reads << " reads";
  EXPECT_EQ(own_chat_sessions(store).size(), static_cast<std::size_t>(kThreads + 1));
}

}  // namespace
}  // namespace keldane::app
