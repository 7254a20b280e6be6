#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "model/night_plan.hpp"
#include "night_coordinator/history.hpp"
#include "platform/time_text.hpp"

namespace keldane::night_coordinator {

// What a recovery of one plan would show and ask for: the plan's open items, each in the state its
// own run's record gives it (standing_state), and the fingerprint of the plan as the recovery acts on
// it (without its write time or a morning read's final snapshot of an open item). Read without the
// registry's lock: the routes' records may take a while on a busy machine.
struct RecoveryReview {
  std::string plan_id;
  std::string plan_fingerprint;
  std::vector<model::NightPlanResumeItem> items;
  // The items the recovery would start or watch; a run that has ended meanwhile is not one.
  std::size_t acted_on = 0;
};

// Refused like a resume (ensure_recoverable), and where no item is left to start or watch: such a
// night has nothing to recover, and no phrase is asked for.
Result<RecoveryReview> review_recovery(std::string_view plan_id, platform::WallTime now,
                                       const RunRecordLoader& load_runs);

inline constexpr std::string_view kNothingToRecover =
    "이 밤 계획에는 다시 시작하거나 지켜볼 작업이 남아 있지 않아 복구할 것이 없습니다.";

// The open challenges to resume an interrupted night: a second approval, typed by the user, that
// holds only while the plan stays exactly as it was shown. Lives in memory only.
// REQUIRES: every call under the registry's lock.
class RecoveryRegistry {
 public:
  // The routes' own records tell what became of the items a stopped coordinator left running.
  RecoveryRegistry();
  explicit RecoveryRegistry(RunRecordLoader load_runs) : load_runs_(std::move(load_runs)) {}

  // review_recovery with this registry's loader, then issue.
  Result<model::NightPlanResumeChallenge> begin(std::string_view plan_id, platform::WallTime now);
  // The challenge for a review: its phrase counts only the items the recovery would start or watch.
  model::NightPlanResumeChallenge issue(RecoveryReview review, platform::WallTime now);
  // An id that is not there is no error.
  void cancel(std::string_view challenge_id);
  // The plan id to resume. A wrong phrase or plan id leaves the challenge for another try.
  Result<std::string> consume(std::string_view challenge_id, std::string_view plan_id,
                              std::string_view confirmation_phrase, platform::WallTime now);

 private:
  struct PendingRecovery {
    std::string plan_id;
    std::string plan_fingerprint;
    std::string confirmation_phrase;
    platform::WallTime expiry;
  };

  RunRecordLoader load_runs_;
  std::map<std::string, PendingRecovery, std::less<>> challenges_;
  std::uint64_t sequence_ = 0;
};

}  // namespace keldane::night_coordinator
