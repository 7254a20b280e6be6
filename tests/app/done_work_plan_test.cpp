// Work a night run completed is not offered again until the user writes to the session the run
// continued, nor beside a run that has not ended; a failed run's work is offered as a run of its
// own: keldane-invoke over a fixture home whose Claude and Codex routes hold run records. The
// nights' Claude forks are the project's work, not more sessions of the user's on its card.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <fstream>
#include <map>
#include <sstream>

#include "claude_dispatch/ledger/receipt.hpp"
#include "codex_dispatch/ledger/worker_stand_in.hpp"
#include "model/json/json.hpp"
#include "model/json/value.hpp"
#include "model/plan.hpp"
#include "night_coordinator/ledger/plan_ledger.hpp"
#include "night_coordinator/plan_fixture.hpp"
#include "platform/time_text.hpp"
#include "support/invoke.hpp"
#include "support/plan_home.hpp"

namespace keldane {
namespace {

using namespace std::literals;
using test_support::FixtureHome;

constexpr std::string_view kHeldReason =
    "이미 승인된 밤 계획에 이 작업공간의 대기·실행 중 작업이 남아 있어 같은 작업을 다시 제안하지 않습니다.";
constexpr std::string_view kDoneReason =
    "같은 목표의 야간 실행이 약 2시간 전에 시작해 완료된 작업이라, 그 세션에 새 요청이 있을 때까지 다시 제안하지 "
    "않습니다.";
constexpr std::string_view kNotEndedReason =
    "같은 목표의 야간 실행이 약 2시간 전에 시작해 아직 끝나지 않았거나 끝났는지 확인되지 않아, 같은 작업이 두 번 실행되지 "
    "않도록 다시 제안하지 않습니다. 그 실행이 끝나면 다시 제안합니다.";

model::OvernightPlan plan_of(const FixtureHome& home) {
  const auto result = testing::invoke_command(home.path(), "generate_overnight_plan", R"({"sleepHours":8})");
  EXPECT_EQ(result.status.code, 0) << result.err;
  auto plan = json::read_text<model::OvernightPlan>(result.out);
  EXPECT_TRUE(plan.has_value()) << plan.error() << "\n" << result.out.substr(0, 2000);
  return plan.value_or(model::OvernightPlan{});
}

std::string goal_of(const model::OvernightPlan& plan, std::string_view project) {
  const auto draft = std::ranges::find(plan.run_drafts, project, &model::NightRunDraft::project);
  return draft == plan.run_drafts.end() ? std::string() : draft->goal;
}

constexpr std::string_view kWebTitle = "Signup form password check";

std::string json_text(std::string_view text) { return json::Value(std::string(text)).dump(); }

std::string night_prompt(std::string_view goal) {
  return "Overnight goal\n" + std::string(goal) + "\n\nOutcome\n검증 결과를 남길 것";
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// How a route's run of the project's goal ended, if it ran. A run cut short (timed out) before
// Claude Code printed its result has a receipt that names no fork, though the fork's transcript is
// there.
enum class Ended {
  none,
  completed,
  failed,
  open,
  completed_then_failed,
  completed_without_result,
  other_goal,
  cut_short,
};

// The folder Claude Code keeps a session's transcript in: its working folder with every character
// but a letter or digit as '-' (the fixture's paths are ASCII and short).
std::string transcript_folder(const std::filesystem::path& cwd) {
  std::string name = cwd.string();
  for (char& c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '-';
  }
  return ".claude/projects/" + name;
}

class DoneWorkHome {
 public:
  DoneWorkHome() {
    test_support::write_usage_tools(home_);
    test_support::write_route_tools(home_);
    // The user's requests are three hours old; the runs began two hours ago.
    test_support::write_plan_sessions(home_, earlier_);
    claude_transcript_ = home_ / ".claude/projects/-work-web" / (std::string(test_support::kPlanClaudeId) + ".jsonl");
    codex_rollout_ =
        home_ / ".codex/sessions/2026/12/14" / ("rollout-" + std::string(test_support::kPlanCodexId) + ".jsonl");
    // An interactive session names itself; the night's print-mode forks carry no title.
    claude_lines_ = read_file(claude_transcript_) + R"({"type":"ai-title","sessionId":")" +
                    std::string(test_support::kPlanClaudeId) + R"(","aiTitle":")" + std::string(kWebTitle) + "\"}\n";
    codex_lines_ = read_file(codex_rollout_);
  }

  const FixtureHome& home() const { return home_; }
  // The keys the next write gives the first Claude run and the first Codex turn, and how long ago
  // they began.
  void use_keys(std::string claude, std::string codex, std::chrono::minutes began = 130min) {
    claude_key_ = std::move(claude);
    codex_key_ = std::move(codex);
    began_ = began;
  }
  std::filesystem::path web_folder() const { return home_ / web_folder_; }

  // Writes the records of this case over those of the last.
  void write(Ended claude, Ended codex, bool user_writes_again, const std::string& web_goal,
             const std::string& api_goal,
             std::optional<night_coordinator::CoordinatorItemState> night_item = std::nullopt) {
    std::filesystem::remove_all(receipts_);
    std::filesystem::remove_all(plans_);
    std::filesystem::remove_all(codex_workers_);
    // A Codex turn still open has its night worker at work.
    if (codex == Ended::open) {
      static const codex_dispatch::testing::WorkerStandIn worker;
      ASSERT_TRUE(codex_dispatch::ledger::record_worker_at(codex_workers_, codex_key_,
                                                           std::string(test_support::kPlanCodexId),
                                                           worker.pair("turn-d1")));
    }
    if (night_item) {
      // A live night whose item in web's workspace is in this state.
      auto night = test_support::sample_plan("kdl-portfolio-00000000000000000044", now_.now - 1h);
      night.lanes[0].items[0].approved.dispatch.draft.workspace = (home_ / "work/web").string();
      night.lanes[0].items[0].state = *night_item;
      night.state = "running";
      ASSERT_TRUE(night_coordinator::ledger::claim_at(plans_, night));
    }
    for (const auto* fork : {"5c1a0000-0000-4000-8000-0000000000f1", "5c1a0000-0000-4000-8000-0000000000f2"}) {
      std::filesystem::remove(home_ / ".claude/projects/-work-web" / (std::string(fork) + ".jsonl"));
      std::filesystem::remove(home_ / web_folder_ / (std::string(fork) + ".jsonl"));
    }
    std::string claude_lines = claude_lines_;
    std::string codex_lines = codex_lines_;
    if (user_writes_again) {
      claude_lines += R"({"type":"user","cwd":")" + (home_ / "work/web").string() + R"(","sessionId":")" +
                      std::string(test_support::kPlanClaudeId) + R"(","timestamp":")" + now_.text(30min) +
                      R"(","message":{"role":"user","content":"Make the signup form check the password length"}})"
                      "\n";
      codex_lines += R"({"timestamp":")" + now_.text(30min) +
                     R"(","type":"response_item","payload":{"type":"message","role":"user","content":[{"type":)"
                     R"("input_text","text":"Fix the flaky rate limit test"}]}})"
                     "\n";
    }

    const auto first_goal = claude == Ended::other_goal ? std::string("Rewrite the whole signup page") : web_goal;
    if (claude != Ended::none) {
      const std::string state = claude == Ended::failed      ? "failed"
                                : claude == Ended::open      ? "running"
                                : claude == Ended::cut_short ? "timed_out"
                                                             : "completed";
      write_claude_run(claude_key_, "5c1a0000-0000-4000-8000-0000000000f1", first_goal, began_, state,
                       claude != Ended::completed_without_result && claude != Ended::open &&
                           claude != Ended::cut_short,
                       claude != Ended::cut_short);
      if (claude == Ended::completed_then_failed) {
        write_claude_run("kdl-claude-00d2", "5c1a0000-0000-4000-8000-0000000000f2", web_goal, 120min, "failed", false,
                         true);
      }
    }
    if (codex != Ended::none) {
      const auto goal = codex == Ended::other_goal ? std::string("Rewrite the rate limiter from scratch") : api_goal;
      codex_lines += codex_turn("turn-d1", codex_key_, goal, began_, codex != Ended::failed,
                                codex != Ended::completed_without_result, codex != Ended::open);
      if (codex == Ended::completed_then_failed) {
        codex_lines += codex_turn("turn-d2", "kdl-codex-00d2", api_goal, 120min, false, true, true);
      }
    }
    home_.write(".claude/projects/-work-web/" + std::string(test_support::kPlanClaudeId) + ".jsonl", claude_lines);
    std::ofstream(codex_rollout_, std::ios::trunc) << codex_lines;
  }

 private:
  // A receipt and the fork transcript that holds its key, as a Claude run leaves them: in the
  // workspace's own folder when the receipt does not name it.
  void write_claude_run(const std::string& key, const std::string& fork, const std::string& goal,
                        std::chrono::minutes began, const std::string& state, bool with_result, bool named) {
    const std::string prompt = "<keldane-night id=\"" + key + "\"></keldane-night>\n\n" + night_prompt(goal);
    auto receipt = claude_dispatch::ledger::ClaudeRunReceipt::accepted(
        key, std::string(test_support::kPlanClaudeId), (home_ / "work/web").string(), prompt, 7200, 40);
    if (named) receipt.fork_session_id = fork;
    receipt.state = state;
    receipt.accepted_at = now_.text(began);
    receipt.started_at = now_.text(began);
    if (state != "running") receipt.completed_at = now_.text(began - 60min);
    if (with_result) receipt.result = "Password length is checked.";
    if (state == "failed") receipt.error = "tests failed";
    ASSERT_TRUE(claude_dispatch::ledger::claim_receipt_at(receipts_, receipt));
    home_.write((named ? std::string(".claude/projects/-work-web") : web_folder_) + "/" + fork + ".jsonl",
                R"({"type":"user","cwd":")" + (home_ / "work/web").string() + R"(","sessionId":")" + fork +
                    R"(","timestamp":")" + now_.text(began) + R"(","message":{"role":"user","content":)" +
                    json_text(prompt) + "}}\n");
  }

  // A night turn sent into the user's Codex thread.
  std::string codex_turn(const std::string& turn, const std::string& key, const std::string& goal,
                         std::chrono::minutes began, bool completed, bool answered, bool ended) const {
    const auto event = [](const std::string& at, const std::string& payload) {
      return R"({"timestamp":")" + at + R"(","type":"event_msg","payload":)" + payload + "}\n";
    };
    std::string text = R"({"type":"turn_context","payload":{"turn_id":")" + turn + "\"}}\n";
    text += event(now_.text(began), R"({"type":"user_message","message":)" + json_text(night_prompt(goal)) +
                                        R"(,"client_id":")" + key + "\"}");
    if (answered) text += event(now_.text(began - 50min), R"({"type":"agent_message","message":"Fixed."})");
    if (ended) {
      text += event(now_.text(began - 60min),
                    completed ? R"({"type":"task_complete"})" : R"({"type":"task_failed","message":"interrupted"})");
    }
    return text;
  }

  FixtureHome home_;
  test_support::Clock now_{std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now())};
  test_support::Clock earlier_{now_.now - 3h};
  std::filesystem::path receipts_ = home_ / ".local/share/keldane/night-runs/claude";
  std::filesystem::path plans_ = home_ / ".local/share/keldane/night-plans";
  std::filesystem::path codex_workers_ = home_ / ".local/share/keldane/night-runs/codex";
  std::string web_folder_ = transcript_folder(home_ / "work/web");
  std::filesystem::path claude_transcript_;
  std::filesystem::path codex_rollout_;
  std::string claude_lines_;
  std::string codex_lines_;
  std::string claude_key_ = "kdl-claude-00d1";
  std::string codex_key_ = "kdl-codex-00d1";
  std::chrono::minutes began_ = 130min;
};

TEST(DoneWorkPlanTest, WorkARunCompletedWaitsForTheUsersNextTurn) {
  DoneWorkHome fixture;
  // The goals as the plan drafts them, before any run.
  const auto first = plan_of(fixture.home());
  const std::string web_goal = goal_of(first, "web");
  const std::string api_goal = goal_of(first, "api");
  ASSERT_FALSE(web_goal.empty());
  ASSERT_FALSE(api_goal.empty());

  // The reason each project is left out for, or nothing when it is offered.
  using Left = std::optional<std::string_view>;
  struct Case {
    std::string_view name;
    Ended claude;
    Ended codex;
    bool user_writes_again;
    Left web;
    Left api;
    std::optional<night_coordinator::CoordinatorItemState> night_item = std::nullopt;
  };
  using State = night_coordinator::CoordinatorItemState;
  const std::vector<Case> cases = {
      {"completed runs", Ended::completed, Ended::completed, false, kDoneReason, kDoneReason},
      {"the user writes again after the runs began", Ended::completed, Ended::completed, true, {}, {}},
      {"failed runs", Ended::failed, Ended::failed, false, {}, {}},
      {"a failed run after a completed one", Ended::completed_then_failed, Ended::completed_then_failed, false, {}, {}},
      {"runs that ended without the worker's result", Ended::completed_without_result,
       Ended::completed_without_result, false, {}, {}},
      {"completed runs of another goal", Ended::other_goal, Ended::other_goal, false, {}, {}},
      // A run that may still be at work is not joined by a second one.
      {"runs still open", Ended::open, Ended::open, false, kNotEndedReason, kNotEndedReason},
      {"runs still open, the user writes again", Ended::open, Ended::open, true, kNotEndedReason, kNotEndedReason},
      {"a Claude run cut short before Claude Code named its fork", Ended::cut_short, Ended::failed, false, {}, {}},
      // Not done, but a live night's uncertain item still holds its workspace.
      {"a run of a live night's uncertain item", Ended::open, Ended::failed, false, kHeldReason, {}, State::uncertain},
      {"a completed run of a live night's completed item", Ended::completed, Ended::failed, false, kDoneReason, {},
       State::completed},
  };
  for (const auto& c : cases) {
    fixture.write(c.claude, c.codex, c.user_writes_again, web_goal, api_goal, c.night_item);
    const auto plan = plan_of(fixture.home());
    for (const auto& [project, left] : {std::pair{"web"sv, c.web}, std::pair{"api"sv, c.api}}) {
      const auto named = [&](const auto& each) { return each.project == project; };
      const bool proposed = std::ranges::any_of(plan.candidates, named);
      const bool drafted = std::ranges::any_of(plan.run_drafts, named);
      const auto excluded = std::ranges::find(plan.exclusions, project, &model::ExcludedProject::project);
      EXPECT_EQ(proposed, !left) << c.name << ": " << project << " " << json::to_compact(plan.exclusions);
      EXPECT_EQ(drafted, !left) << c.name << ": " << project;
      // A case that fails goes on to the next project and the next case: the table says all it saw.
      if (!left) {
        EXPECT_EQ(excluded, plan.exclusions.end()) << c.name << ": " << project << " " << excluded->reason;
        EXPECT_EQ(goal_of(plan, project), project == "web" ? web_goal : api_goal) << c.name;
        const auto candidate = std::ranges::find_if(plan.candidates, named);
        if (candidate == plan.candidates.end()) continue;
        // The card counts the user's one session and quotes it, whatever forks the nights left.
        const auto& evidence = candidate->evidence;
        if (evidence.size() < 2) {
          ADD_FAILURE() << c.name << ": " << project << " has " << evidence.size() << " evidence lines";
          continue;
        }
        EXPECT_EQ(evidence[0], "최근 24시간에 " + std::string(project) + " 관련 세션 1개") << c.name;
        if (project == "web") {
          const std::string quoted = "가장 최근 근거: “" + std::string(kWebTitle) + "” · ";
          EXPECT_TRUE(evidence[1].starts_with(quoted)) << c.name << ": " << evidence[1];
          EXPECT_EQ(candidate->source_session_ids,
                    std::vector<std::string>{"claude:" + std::string(test_support::kPlanClaudeId)})
              << c.name;
        }
      } else if (excluded == plan.exclusions.end()) {
        ADD_FAILURE() << c.name << ": " << project << " is not left out";
      } else {
        EXPECT_EQ(excluded->reason, *left) << c.name << ": " << project;
      }
    }
    // The header counts the user's three sessions, never the nights' forks.
    EXPECT_EQ(plan.sessions_considered, 3u) << c.name;
    // The Grok project never ran and is offered throughout.
    const auto site = [](const auto& each) { return each.project == "site"; };
    EXPECT_TRUE(std::ranges::any_of(plan.candidates, site)) << c.name;
  }
}

const model::DispatchPreflight* preflight_of(const model::OvernightPlan& plan, std::string_view project) {
  const auto draft = std::ranges::find(plan.run_drafts, project, &model::NightRunDraft::project);
  if (draft == plan.run_drafts.end()) return nullptr;
  const auto found = std::ranges::find(plan.dispatch_preflights, draft->id, &model::DispatchPreflight::draft_id);
  return found == plan.dispatch_preflights.end() ? nullptr : &*found;
}

std::string idempotency_of(const model::DispatchPreflight& preflight) {
  const auto check = std::ranges::find(preflight.checks, "idempotency", &model::PreflightCheck::key);
  return check == preflight.checks.end() ? "no check" : std::string(json::tag_of(check->level));
}

// A run that ended without completing left its receipt (Claude) or its marked turn (Codex) under
// the key of the draft it ran. The same draft again would be refused by that record on every later
// evening; the work is offered instead as a run that names the one it follows, under a key of its
// own, the same key in every plan until that run is taken.
TEST(DoneWorkPlanTest, AFailedRunIsOfferedAgainUnderAKeyOfItsOwn) {
  DoneWorkHome fixture;
  const auto first = plan_of(fixture.home());
  const std::string web_goal = goal_of(first, "web");
  const std::string api_goal = goal_of(first, "api");
  std::map<std::string_view, std::string> first_keys;
  for (const auto project : {"web"sv, "api"sv}) {
    const auto* preflight = preflight_of(first, project);
    ASSERT_NE(preflight, nullptr) << project;
    EXPECT_EQ(idempotency_of(*preflight), "pass") << project;
    first_keys[project] = preflight->idempotency_key;
  }
  ASSERT_TRUE(first_keys["web"].starts_with("kdl-claude-")) << first_keys["web"];
  ASSERT_TRUE(first_keys["api"].starts_with("kdl-codex-")) << first_keys["api"];

  // Both runs of the first plan's drafts ended failed.
  fixture.use_keys(first_keys["web"], first_keys["api"]);
  fixture.write(Ended::failed, Ended::failed, false, web_goal, api_goal);
  std::map<std::string_view, std::string> retry_keys;
  for (const auto& plan : {plan_of(fixture.home()), plan_of(fixture.home())}) {
    for (const auto project : {"web"sv, "api"sv}) {
      SCOPED_TRACE(project);
      const auto candidate = std::ranges::find(plan.candidates, project, &model::OvernightCandidate::project);
      ASSERT_NE(candidate, plan.candidates.end()) << json::to_compact(plan.exclusions);
      EXPECT_EQ(goal_of(plan, project), project == "web" ? web_goal : api_goal);
      ASSERT_FALSE(candidate->verification.empty());
      EXPECT_TRUE(candidate->verification.back().starts_with("같은 목표의 이전 야간 실행(")) << candidate->verification.back();
      EXPECT_TRUE(std::ranges::any_of(candidate->evidence, [](const std::string& line) {
        return line.ends_with("완료되지 못하고 끝나, 그 작업을 다시 시도합니다");
      }));
      const auto* preflight = preflight_of(plan, project);
      ASSERT_NE(preflight, nullptr);
      EXPECT_EQ(idempotency_of(*preflight), "pass");
      EXPECT_NE(preflight->idempotency_key, first_keys[project]);
      // Every plan until the retry is taken offers the same run: one approval, one start.
      const auto [at, inserted] = retry_keys.try_emplace(project, preflight->idempotency_key);
      EXPECT_EQ(at->second, preflight->idempotency_key);
    }
  }

  // The retry ran and failed as well: the next one follows it, under yet another key.
  fixture.use_keys(retry_keys["web"], retry_keys["api"], 100min);
  fixture.write(Ended::failed, Ended::failed, false, web_goal, api_goal);
  const auto third = plan_of(fixture.home());
  for (const auto project : {"web"sv, "api"sv}) {
    const auto* preflight = preflight_of(third, project);
    ASSERT_NE(preflight, nullptr) << project << " " << json::to_compact(third.exclusions);
    EXPECT_EQ(idempotency_of(*preflight), "pass") << project;
    EXPECT_NE(preflight->idempotency_key, retry_keys[project]) << project;
    EXPECT_NE(preflight->idempotency_key, first_keys[project]) << project;
  }
}

// A run cut short before Claude Code printed its result leaves a receipt that names no fork; its
// fork is the transcript of the workspace's folder, written since the run began, that holds the
// run's night marker. The window's snapshot lists it nowhere, as none of the user's sessions, and
// the card does not count it. A transcript of the same folder without the marker, or one last written
// before the run began (the marker there is no night's of this run), is a session of the user's.
TEST(DoneWorkPlanTest, ARunCutShortStillKnowsItsFork) {
  DoneWorkHome fixture;
  const auto web_goal = goal_of(plan_of(fixture.home()), "web");
  ASSERT_FALSE(web_goal.empty());
  fixture.write(Ended::cut_short, Ended::none, false, web_goal, "");
  const auto folder = fixture.web_folder();
  const std::string work = (fixture.home() / "work/web").string();
  const auto transcript = [&](const std::string& id, const std::string& text) {
    std::ofstream(folder / (id + ".jsonl")) << R"({"type":"user","cwd":")" << work << R"(","sessionId":")" << id
                                            << R"(","timestamp":")" << platform::format_rfc3339(
                                                                           std::chrono::system_clock::now() - 4h)
                                            << R"(","message":{"role":"user","content":)" << json_text(text)
                                            << "}}\n";
  };
  const std::string unmarked = "5c1a0000-0000-4000-8000-0000000000c1";
  const std::string earlier = "5c1a0000-0000-4000-8000-0000000000c2";
  transcript(unmarked, "Explain the signup form's tests");
  transcript(earlier, "<keldane-night id=\"kdl-claude-00d1\"></keldane-night>\n\nCheck the signup form");
  std::filesystem::last_write_time(folder / (earlier + ".jsonl"), std::filesystem::file_time_type::clock::now() - 4h);

  const auto result = testing::invoke_command(fixture.home().path(), "load_snapshot", "{}");
  ASSERT_EQ(result.status.code, 0) << result.err;
  const auto snapshot = json::Value::parse(result.out, nullptr, false);
  ASSERT_TRUE(snapshot.is_object()) << result.out.substr(0, 2000);
  std::map<std::string, json::Value> sessions;
  for (const auto& session : snapshot["sessions"]) sessions[session["id"].get<std::string>()] = session;
  const auto parent_of = [&](const std::string& id) {
    const auto found = sessions.find("claude:" + id);
    if (found == sessions.end()) return std::string("not listed");
    const auto& parent = found->second["parent_native_id"];
    return parent.is_null() ? std::string("none") : parent.get<std::string>();
  };
  const std::string user(test_support::kPlanClaudeId);
  EXPECT_EQ(parent_of("5c1a0000-0000-4000-8000-0000000000f1"), "not listed");
  EXPECT_EQ(parent_of(user), "none");
  EXPECT_EQ(sessions["claude:" + user]["child_count"], 0);
  EXPECT_EQ(parent_of(unmarked), "none");
  EXPECT_EQ(parent_of(earlier), "none");

  // The user's session and the two older ones of the folder; not the fork, which is newest of all
  // and never the session continued.
  const auto plan = plan_of(fixture.home());
  const auto web = std::ranges::find(plan.candidates, "web", &model::OvernightCandidate::project);
  ASSERT_NE(web, plan.candidates.end()) << json::to_compact(plan.exclusions);
  ASSERT_FALSE(web->evidence.empty());
  EXPECT_EQ(web->evidence[0], "최근 24시간에 web 관련 세션 3개");
  EXPECT_EQ(web->native_session_id, user);
}

}  // namespace
}  // namespace keldane
