#pragma once

#include <string_view>

namespace keldane::approval {

// Why an approval step was refused; each case has one fixed text that the user sees.
enum class ApprovalError {
  PlanNoLongerValid,
  FingerprintMismatch,
  PlanExpired,
  PreflightNotRunnable,
  DeferredSlot,
  NothingToStart,
  ChallengeNotFound,
  ChallengeExpired,
  PhraseMismatch,
};

std::string_view display_text(ApprovalError error);

}  // namespace keldane::approval
