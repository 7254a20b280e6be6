// Work a night run has completed, or whose refusals the user has reviewed, is not proposed again
// until the user asks for more in the session it continued: each repeat would spend a night's usage on work that is done, and may redo it.
// Work whose run has not ended is not proposed beside it; work whose run ended is proposed as a
// run of its own, which names the run it follows.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>

#include "model/provider.hpp"
#include "planning/night_contract.hpp"
#include "platform/unicode.hpp"
#include "recommendation/schedule.hpp"
#include "recommendation/scoring.hpp"

namespace keldane::recommendation {

namespace {

// The session the candidate's run would continue, as the snapshot and the run records name it.
std::optional<std::string> source_session(const model::OvernightCandidate& candidate) {
  if (!candidate.resume_existing || !candidate.native_session_id) return std::nullopt;
  return std::string(model::tag(candidate.execution_surface)) + ":" + *candidate.native_session_id;
}

// A Hermes task continues no session: its workspace stands for it, and any session of the project
// may carry the user's next request.
bool same_place(const dispatch::GoalRun& run, const model::OvernightCandidate& candidate,
                const std::optional<std::string>& session) {
  if (run.surface != candidate.execution_surface) return false;
  if (session) return run.source_session == session;
  if (run.source_session) return false;
  return !run.workspace.empty() && working_tree_key(run.workspace) == working_tree_key(candidate.cwd);
}

// The newest turn of the user's own in the sessions, from the excerpts (which never hold the
// application's own texts: the night marker, the night prompt, the chat's turns).
std::optional<platform::WallTime> latest_user_turn(std::span<const model::ProjectContextBrief> briefs,
                                                   const std::vector<std::string>& sessions) {
  std::optional<platform::WallTime> latest;
  for (const auto& brief : briefs) {
    for (const auto& excerpt : brief.excerpts) {
      if (excerpt.role != model::ContextRole::user || !excerpt.timestamp) continue;
      if (std::ranges::find(sessions, excerpt.session_id) == sessions.end()) continue;
      const auto at = platform::parse_rfc3339_instant(*excerpt.timestamp);
      if (at && (!latest || *at > *latest)) latest = at;
    }
  }
  return latest;
}

std::string ago_text(platform::WallTime then, platform::WallTime now) {
  const auto minutes = std::max<std::int64_t>(std::chrono::duration_cast<std::chrono::minutes>(now - then).count(), 1);
  if (minutes < 60) return "약 " + std::to_string(minutes) + "분 전";
  char hours[32];
  std::snprintf(hours, sizeof hours, "%.0f", static_cast<double>(minutes) / 60.0);
  return "약 " + std::string(hours) + "시간 전";
}

// A run's start as the window names nights: month, day, hour and minute in the user's local time,
// as "12월 16일 17:05".
std::string local_name(platform::WallTime at) {
  const std::time_t seconds = static_cast<std::time_t>(
      std::chrono::floor<std::chrono::seconds>(at.time_since_epoch()).count());
  std::tm local{};
  if (::localtime_r(&seconds, &local) == nullptr) return platform::format_rfc3339(at, platform::UtcMark::LetterZ);
  char text[48];
  std::snprintf(text, sizeof text, "%d월 %d일 %02d:%02d", local.tm_mon + 1, local.tm_mday, local.tm_hour,
                local.tm_min);
  return text;
}

}  // namespace

EarlierRun earlier_run(const model::OvernightCandidate& candidate, std::span<const model::ProjectContextBrief> briefs,
                       const NightRuns& night_runs, platform::WallTime now) {
  const auto session = source_session(candidate);
  const std::string goal = dispatch::goal_key(night_contract::clean(candidate.goal));
  const dispatch::GoalRun* latest = nullptr;
  platform::WallTime latest_start{};
  for (const auto& run : night_runs) {
    if (dispatch::goal_key(run.goal) != goal || !same_place(run, candidate, session)) continue;
    const auto start = run.started_at ? platform::parse_rfc3339_instant(*run.started_at) : std::nullopt;
    if (!start) continue;
    if (latest == nullptr || *start > latest_start) {
      latest = &run;
      latest_start = *start;
    }
  }
  if (latest == nullptr) return {};

  const std::string ago = ago_text(latest_start, now);
  // A run that may still be at work, or that waits for a person, could do the same work a second
  // time beside this one.
  if (!latest->ended) {
    return {"같은 목표의 야간 실행이 " + ago +
                "에 시작해 아직 끝나지 않았거나 끝났는지 확인되지 않아, 같은 작업이 두 번 실행되지 않도록 다시 "
                "제안하지 않습니다. 그 실행이 끝나면 다시 제안합니다.",
            std::nullopt, std::nullopt};
  }
  // The run's start names it in the contract, so the run that follows it has a key of its own:
  // the same draft again would be refused as the run that already ended.
  const std::string named = local_name(latest_start);
  if (!latest->completed) {
    return {std::nullopt, "같은 목표의 야간 실행이 " + ago + "에 시작해 완료되지 못하고 끝나, 그 작업을 다시 시도합니다",
            "같은 목표의 이전 야간 실행(" + named +
                " 시작)이 완료되지 못하고 끝났으므로, 작업공간에 남은 변경과 실패 원인부터 확인하고 이어서 진행할 것"};
  }
  // A run the night's own rules refused something has done its work only once the user has looked
  // at it, whatever it changed: the refused call may have been the part that mattered. Until then
  // the work is offered again.
  const bool refused = latest->refused > 0 || latest->refusals_uncounted;
  const std::string calls =
      latest->refusals_uncounted ? std::string("도구 호출을") : "도구 호출 " + std::to_string(latest->refused) + "개를";
  if (refused && !latest->refusals_settled) {
    const std::string uncounted = latest->refusals_uncounted ? " 그 수를 모두 세지 못했고" : "";
    return {std::nullopt,
            "같은 목표의 야간 실행이 " + ago + "에 시작해 밤 실행 규칙이 " + calls + " 거부했고" + uncounted +
                " 사용자가 아직 검토하지 않아, 그 작업을 다시 제안합니다",
            "같은 목표의 이전 야간 실행(" + named + " 시작)에서 밤 실행 규칙이 " + calls +
                " 거부했으므로, 작업공간에 남은 변경을 확인하고 거부된 명령 없이 할 수 있는 방법으로 진행하고, 그럴 수 "
                "없으면 무엇이 필요한지 남길 것"};
  }
  // Once reviewed, a refused run weighs as one that ended well: the user has seen what it did and
  // did not do, and the next night would be refused the same calls. Its texts say that it was
  // reviewed, never that its work was completed, which it may not have been.
  const std::vector<std::string> sessions = session ? std::vector<std::string>{*session} : candidate.source_session_ids;
  const auto turn = latest_user_turn(briefs, sessions);
  if (!turn || *turn <= latest_start) {
    const std::string why = refused ? "밤 실행 규칙이 " + calls + " 거부했고 사용자가 그 결과를 검토한 작업이라"
                                    : std::string("완료된 작업이라");
    return {"같은 목표의 야간 실행이 " + ago + "에 시작해 " + why + ", 그 세션에 새 요청이 있을 때까지 다시 제안하지 않습니다.",
            std::nullopt, std::nullopt};
  }
  if (refused) {
    return {std::nullopt,
            "같은 목표의 야간 실행이 " + ago + "에 시작해 사용자가 그 결과를 검토한 뒤 세션에 새 요청이 있어 이어서 진행합니다",
            "같은 목표의 이전 야간 실행(" + named + " 시작)은 밤 실행 규칙이 " + calls +
                " 거부했고 사용자가 그 결과를 검토했으므로, 그 뒤 세션의 새 요청에 필요한 작업만 이어서 진행할 것"};
  }
  return {std::nullopt, "같은 목표의 야간 실행이 " + ago + "에 시작해 완료된 뒤 세션에 새 요청이 있어 이어서 진행합니다",
          "같은 목표의 이전 야간 실행(" + named +
              " 시작)은 완료되었으므로, 그 뒤 세션의 새 요청에 필요한 작업만 이어서 진행할 것"};
}

}  // namespace keldane::recommendation
