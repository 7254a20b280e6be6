#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "model/night_plan.hpp"
#include "night_coordinator/history.hpp"
#include "platform/time_text.hpp"

namespace keldane::night_coordinator {

// The open challenges to resume an interrupted night: a second approval, typed by the user, that
// holds only while the plan stays exactly as it was shown. Lives in memory only.
// REQUIRES: every call under the registry's lock.
class RecoveryRegistry {
 public:
  // The routes' own records tell what became of the items a stopped coordinator left running.
  RecoveryRegistry();
  explicit RecoveryRegistry(RunRecordLoader load_runs) : load_runs_(std::move(load_runs)) {}

  // Each open item reads the state its own run's record gives it (standing_state): a run that has
  // ended meanwhile is not shown running, nor counted in the phrase, which counts only the items
  // the recovery would start or watch.
  Result<model::NightPlanResumeChallenge> begin(std::string_view plan_id, platform::WallTime now);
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
