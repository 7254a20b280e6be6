#pragma once

// Header-only: the store reads' step fault, on for one scope.

#include <string>
#include <utility>

#include "connectors/store_access.hpp"

namespace keldane::test_support {

// Makes steps fail as a changed store (connectors::set_step_fault_for_testing) until it goes.
struct StepFault {
  StepFault(int step, int times, std::string statement = {}) {
    connectors::set_step_fault_for_testing(step, times, std::move(statement));
  }
  ~StepFault() { connectors::set_step_fault_for_testing(0, 0); }
  StepFault(const StepFault&) = delete;
  StepFault& operator=(const StepFault&) = delete;
};

}  // namespace keldane::test_support
