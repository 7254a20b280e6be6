#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "model/usage.hpp"
#include "usage/context.hpp"

// How much of each subscription's usage is left: one ResourceBudget per provider, never an error.
namespace keldane::usage {

// A fresh reading runs three tools and can take about 30 seconds; requests made close together
// (a prewarm, then the plan) share one.
inline constexpr std::chrono::seconds kEvidenceReuse{60};

using Reader = std::function<model::ResourceBudget(const Context&)>;

// The reader of each provider that has one; tests put their own in place.
struct Readers {
  Reader claude;
  Reader codex;
  Reader grok;

  static Readers adapters();
};

// The last fresh three-provider reading, after the cache-file merge, and the monotonic time at
// which it was complete.
struct PlanEvidenceCache {
  std::vector<model::ResourceBudget> budgets;
  std::chrono::steady_clock::time_point captured_at;
};

// A reading reused for 60 seconds behind one lock, held for the whole call (a fresh reading
// too), so that a caller who waited finds the reading that the other caller stored.
class PlanEvidence {
 public:
  // Claude, Codex and Grok, in this order.
  std::vector<model::ResourceBudget> load(const Context& context, const Readers& readers);

 private:
  std::mutex mutex_;
  std::optional<PlanEvidenceCache> cache_;  // REQUIRES: mutex_ held
};

// The process's own reuse; nothing of it is stored.
PlanEvidence& plan_evidence();

// The three budgets (Claude, Codex, Grok) through the process's 60-second reuse.
std::vector<model::ResourceBudget> load_budgets(const Context& context);
std::vector<model::ResourceBudget> load_budgets();

// One provider, always read afresh; neither uses nor refreshes the 60-second reuse.
model::ResourceBudget load_budget(model::Provider provider, const Context& context, const Readers& readers);
model::ResourceBudget load_budget(model::Provider provider, const Context& context);
model::ResourceBudget load_budget(model::Provider provider);

}  // namespace keldane::usage
