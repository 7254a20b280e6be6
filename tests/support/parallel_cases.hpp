#pragma once

// Header-only: a table of cases run a few at a time, for cases that each start a real tool.

#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace keldane::test_support {

// What one case found: its name, and each expectation it missed.
struct CaseOutcome {
  std::string trace;
  std::vector<std::string> failures;
};

// Runs each case on its own, six at a time: each real tool start takes seconds. The misses are
// reported from the calling thread, under each case's trace.
template <class Case>
void run_cases_in_parallel(const std::vector<Case>& cases, const std::function<CaseOutcome(const Case&)>& one) {
  std::mutex mutex;
  std::vector<CaseOutcome> outcomes;
  std::size_t next = 0;
  {
    std::vector<std::jthread> runners;
    for (int i = 0; i < 6; ++i) {
      runners.emplace_back([&] {
        while (true) {
          const Case* taken = nullptr;
          {
            std::lock_guard lock(mutex);
            if (next == cases.size()) return;
            taken = &cases[next++];
          }
          auto outcome = one(*taken);
          std::lock_guard lock(mutex);
          outcomes.push_back(std::move(outcome));
        }
      });
    }
  }
  ASSERT_EQ(outcomes.size(), cases.size());
  for (const auto& outcome : outcomes) {
    for (const auto& failure : outcome.failures) ADD_FAILURE() << outcome.trace << ": " << failure;
  }
}

}  // namespace keldane::test_support
