#include "night_coordinator/recovery_registry.hpp"

#include <chrono>
#include <limits>

#include "dispatch/route_frame.hpp"
#include "model/json/json.hpp"
#include "night_coordinator/history.hpp"
#include "night_coordinator/ledger/plan_ledger.hpp"
#include "platform/unicode.hpp"

namespace keldane::night_coordinator {
namespace {

constexpr auto kChallengeLifetime = std::chrono::seconds(300);

// The plan as a recovery acts on it. While no coordinator holds the night, a morning read writes the
// final Git snapshot of an open item whose run has ended (and the time it wrote): the resumed
// coordinator settles that item all the same, so the recovery the user confirmed is unchanged.
Result<std::string> recovery_fingerprint(CoordinatorPlan plan) {
  plan.updated_at = {};
  for (auto& lane : plan.lanes) {
    for (auto& item : lane.items) {
      if (is_open(item.state)) item.workspace_final.reset();
    }
  }
  return plan_fingerprint(plan);
}

}  // namespace

Result<RecoveryReview> review_recovery(std::string_view plan_id, platform::WallTime now,
                                       const RunRecordLoader& load_runs) {
  const CoordinatorPlan plan = KELDANE_TRY(ledger::load(plan_id));
  KELDANE_TRY_STATUS(ensure_recoverable(plan, now));
  RecoveryReview review;
  review.plan_id = plan.idempotency_key;
  review.plan_fingerprint = KELDANE_TRY(recovery_fingerprint(plan));
  for (const auto& lane : plan.lanes) {
    for (const auto& item : lane.items) {
      if (!is_open(item.state)) continue;
      auto standing = standing_state(item, load_runs);
      if (acted_on(standing)) ++review.acted_on;
      review.items.push_back({item.approved.dispatch.draft.id, item.approved.dispatch.draft.project,
                              item.approved.dispatch.preflight.surface, std::move(standing)});
    }
  }
  if (review.acted_on == 0) return fail(std::string(kNothingToRecover));
  return review;
}

RecoveryRegistry::RecoveryRegistry() : load_runs_(dispatch::load_night_runs) {}

Result<model::NightPlanResumeChallenge> RecoveryRegistry::begin(std::string_view plan_id, platform::WallTime now) {
  return issue(KELDANE_TRY(review_recovery(plan_id, now, load_runs_)), now);
}

model::NightPlanResumeChallenge RecoveryRegistry::issue(RecoveryReview review, platform::WallTime now) {
  std::erase_if(challenges_, [now](const auto& entry) { return entry.second.expiry <= now; });
  model::NightPlanResumeChallenge challenge;
  challenge.items = std::move(review.items);
  if (sequence_ < std::numeric_limits<std::uint64_t>::max()) ++sequence_;
  challenge.id = "night-recovery-" + std::to_string(sequence_) + "-" + review.plan_fingerprint.substr(0, 12);
  challenge.plan_id = review.plan_id;
  // Typed text is compared in NFC, so the phrase is held in NFC too.
  challenge.confirmation_phrase = platform::to_nfc("밤 계획 " + std::to_string(review.acted_on) + "개 복구 승인");
  const auto expiry = now + kChallengeLifetime;
  challenge.expires_at = platform::format_rfc3339(expiry);
  challenge.warning =
      "원래 승인한 프로젝트·순서·시간·권한만 복구합니다. 각 공급자 원장에서 정확한 계약 지문을 먼저 대조하며, "
      "시작 여부가 불확실한 작업은 재시도하지 않고 그 lane을 멈춥니다.";
  challenges_.insert_or_assign(challenge.id, PendingRecovery{std::move(review.plan_id),
                                                             std::move(review.plan_fingerprint),
                                                             challenge.confirmation_phrase, expiry});
  return challenge;
}

void RecoveryRegistry::cancel(std::string_view challenge_id) {
  if (const auto found = challenges_.find(challenge_id); found != challenges_.end()) challenges_.erase(found);
}

Result<std::string> RecoveryRegistry::consume(std::string_view challenge_id, std::string_view plan_id,
                                              std::string_view confirmation_phrase, platform::WallTime now) {
  const CoordinatorPlan plan = KELDANE_TRY(ledger::load(plan_id));
  KELDANE_TRY_STATUS(ensure_recoverable(plan, now));
  const auto found = challenges_.find(challenge_id);
  if (found == challenges_.end()) return fail("밤 계획 복구 승인을 찾지 못했습니다.");
  if (found->second.expiry <= now) {
    challenges_.erase(found);
    return fail("밤 계획 복구 승인 시간이 만료되었습니다.");
  }
  // The phrase is Korean: an input method may hand over decomposed syllables for the same text.
  if (found->second.plan_id != plan_id || platform::to_nfc(confirmation_phrase) != found->second.confirmation_phrase) {
    return fail("밤 계획 복구 확인 문구나 계획 식별자가 다릅니다.");
  }
  const std::string fingerprint = KELDANE_TRY(recovery_fingerprint(plan));
  const bool unchanged = fingerprint == found->second.plan_fingerprint;
  challenges_.erase(found);
  if (!unchanged) return fail("검토 뒤 밤 계획 상태가 바뀌었습니다. 복구 점검을 다시 열어 주세요.");
  return plan.idempotency_key;
}

}  // namespace keldane::night_coordinator
