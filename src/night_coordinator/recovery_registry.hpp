#pragma once

namespace keldane::night_coordinator {

// The pending night-plan resume challenges. Filled in with the coordinator work.
class RecoveryRegistry {};

}  // namespace keldane::night_coordinator
