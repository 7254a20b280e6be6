#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "approval/approval_error.hpp"
#include "model/approval_challenge.hpp"
#include "model/approved.hpp"
#include "model/plan.hpp"
#include "platform/time_text.hpp"

namespace keldane::approval {

template <class T>
using ApprovalResult = std::expected<T, ApprovalError>;

// How long a registered plan stays approvable, and how long a challenge waits for its phrase.
inline constexpr std::chrono::seconds kPlanWindow{1800};
inline constexpr std::chrono::seconds kChallengeLifetime{300};

// One run of the current plan that may be approved.
struct RegisteredProposal {
  model::NightRunDraft draft;
  model::DispatchPreflight preflight;
  std::uint64_t generation = 0;
  double starts_after_hours = 0.0;
  platform::WallTime expires_at;
};

// One open single-run challenge.
struct PendingApproval {
  std::string draft_id;
  std::string idempotency_key;
  std::string confirmation_phrase;
  std::uint64_t generation = 0;
  platform::WallTime expires_at;
};

// One schedule slot that the whole-night approval covers.
struct RegisteredPortfolioItem {
  std::string draft_id;
  std::vector<model::ScheduleWaitReason> wait_reasons;
  double starts_after_hours = 0.0;
  double time_budget_hours = 0.0;
  model::CapacityPool capacity_pool = model::CapacityPool::unknown;
  std::size_t lane_index = 0;
  std::size_t slot_index = 0;
};

// One open whole-night challenge.
struct PendingPortfolioApproval {
  std::vector<std::string> draft_ids;
  std::string idempotency_key;
  std::string confirmation_phrase;
  std::uint64_t generation = 0;
  platform::WallTime expires_at;
};

struct ApprovedPortfolioLane {
  model::CapacityPool capacity_pool = model::CapacityPool::unknown;
  std::vector<model::ApprovedPortfolioItem> items;
};

// A consumed whole-night approval, handed to the night coordinator; never written as such.
struct ApprovedPortfolio {
  std::string idempotency_key;
  std::vector<ApprovedPortfolioLane> lanes;
  platform::WallTime approved_at;
  platform::WallTime deadline_at;
};

// The gate between a generated plan and any run the application starts: nothing runs unless the
// plan was registered here and the user completed a two-step approval with the typed phrase.
// In memory only. REQUIRES: every call with the registry's lock held.
class ApprovalRegistry {
 public:
  // Makes this plan the only approvable one; every earlier proposal and challenge is dropped.
  void replace_plan(const model::OvernightPlan& plan, platform::WallTime now);

  ApprovalResult<model::ApprovalChallenge> begin(std::string_view draft_id, std::string_view idempotency_key,
                                                 platform::WallTime now);
  // Removes the single-run and the whole-night challenge of that id; an unknown id does nothing.
  void cancel(std::string_view challenge_id);
  ApprovalResult<model::ApprovedDispatch> consume(std::string_view challenge_id, std::string_view idempotency_key,
                                                  std::string_view confirmation_phrase, platform::WallTime now);

  ApprovalResult<model::PortfolioApprovalChallenge> begin_portfolio(platform::WallTime now);
  ApprovalResult<ApprovedPortfolio> consume_portfolio(std::string_view challenge_id,
                                                      std::string_view idempotency_key,
                                                      std::string_view confirmation_phrase, platform::WallTime now);

  std::uint64_t generation() const { return generation_; }
  std::uint64_t deferred_count() const { return deferred_count_; }
  const std::vector<RegisteredPortfolioItem>& portfolio_items() const { return portfolio_items_; }
  bool has_proposal(std::string_view draft_id) const { return proposals_.contains(draft_id); }
  bool has_challenge(std::string_view challenge_id) const {
    return pending_.contains(challenge_id) || pending_portfolios_.contains(challenge_id);
  }

 private:
  void drop_expired(platform::WallTime now);
  void register_portfolio_items(const model::OvernightPlan& plan);
  void forget_challenges_of(std::string_view draft_id);
  // Raised by one, saturating at the maximum.
  static void raise(std::uint64_t& counter);

  std::vector<RegisteredPortfolioItem> portfolio_items_;
  std::map<std::string, RegisteredProposal, std::less<>> proposals_;
  std::map<std::string, PendingApproval, std::less<>> pending_;
  std::map<std::string, PendingPortfolioApproval, std::less<>> pending_portfolios_;
  std::uint64_t generation_ = 0;
  std::uint64_t challenge_sequence_ = 0;
  double sleep_hours_ = 0.0;
  std::uint64_t deferred_count_ = 0;
};

// Ready for approval, read-only and not yet enabled: the only preflight a run may start from.
bool is_runnable(const model::DispatchPreflight& preflight);

// A start later than 2^-52 hours; anything at or below counts as starting at once.
bool is_deferred_start(double starts_after_hours);

// The typed text against a challenge's phrase: exact, no trimming or case folding, except that
// the typed text is compared in its composed form (NFC), as the phrase is built.
bool phrase_matches(std::string_view typed, std::string_view phrase);

}  // namespace keldane::approval
