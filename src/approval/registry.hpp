#pragma once

namespace keldane::approval {

// The approvable runs of the current overnight plan and the pending approval challenges.
// Filled in with the overnight planning work; empty until then.
class ApprovalRegistry {};

}  // namespace keldane::approval
