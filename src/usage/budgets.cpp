#include "usage/budgets.hpp"

#include <array>
#include <thread>

#include "usage/cache.hpp"
#include "usage/claude.hpp"
#include "usage/codex.hpp"
#include "usage/grok.hpp"
#include "usage/unavailable.hpp"

namespace keldane::usage {
namespace {

struct Slot {
  model::Provider provider;
  const char* source_label;
  const char* aborted_message;
  const Reader* reader;
  std::optional<model::ResourceBudget> budget;  // empty when the reader aborted
  std::thread thread;
};

std::optional<model::ResourceBudget> run_guarded(const Reader& reader, const Context& context) {
  try {
    return reader(context);
  } catch (...) {
    return std::nullopt;
  }
}

std::array<Slot, 3> slots_for(const Readers& readers) {
  return {{
      {model::Provider::claude, claude::kSourceLabel, "Claude 사용량 조회가 예기치 않게 중단됐습니다.",
       &readers.claude, std::nullopt, {}},
      {model::Provider::codex, codex::kSourceLabel, "Codex 사용량 조회가 예기치 않게 중단됐습니다.",
       &readers.codex, std::nullopt, {}},
      {model::Provider::grok, grok::kSourceLabel, "Grok 사용량 조회가 예기치 않게 중단됐습니다.",
       &readers.grok, std::nullopt, {}},
  }};
}

model::ResourceBudget aborted(const Slot& slot, const Context& context) {
  return unavailable(slot.provider, slot.source_label, slot.aborted_message, *context.clock);
}

// The three readers side by side; a reader whose thread cannot be started runs here instead.
std::vector<model::ResourceBudget> read_all(const Context& context, const Readers& readers) {
  auto slots = slots_for(readers);
  for (auto& slot : slots) {
    try {
      slot.thread = std::thread([&slot, &context] { slot.budget = run_guarded(*slot.reader, context); });
    } catch (...) {
      slot.budget = run_guarded(*slot.reader, context);
    }
  }
  std::vector<model::ResourceBudget> budgets;
  for (auto& slot : slots) {
    if (slot.thread.joinable()) slot.thread.join();
    budgets.push_back(slot.budget ? std::move(*slot.budget) : aborted(slot, context));
  }
  return budgets;
}

}  // namespace

Readers Readers::adapters() {
  return {[](const Context& context) { return claude::load(context); },
          [](const Context& context) { return codex::load(context); },
          [](const Context& context) { return grok::load(context); }};
}

std::vector<model::ResourceBudget> PlanEvidence::load(const Context& context, const Readers& readers) {
  std::lock_guard lock(mutex_);
  try {
    const auto now = context.clock->now_monotonic();
    if (cache_ && now >= cache_->captured_at && now - cache_->captured_at <= kEvidenceReuse) {
      return cache_->budgets;
    }
    auto budgets = cache::merge_with_cache(read_all(context, readers), context.cache_file);
    // The reuse counts from the end of the reading and the merge.
    cache_ = PlanEvidenceCache{budgets, context.clock->now_monotonic()};
    return budgets;
  } catch (...) {
    // Only memory can run out here; the reuse stays as it was.
    std::vector<model::ResourceBudget> budgets;
    for (const auto& slot : slots_for(readers)) budgets.push_back(aborted(slot, context));
    return budgets;
  }
}

PlanEvidence& plan_evidence() {
  static PlanEvidence evidence;
  return evidence;
}

std::vector<model::ResourceBudget> load_budgets(const Context& context) {
  return plan_evidence().load(context, Readers::adapters());
}

std::vector<model::ResourceBudget> load_budgets() { return load_budgets(Context::from_environment()); }

model::ResourceBudget load_budget(model::Provider provider, const Context& context, const Readers& readers) {
  const Reader* reader = nullptr;
  if (provider == model::Provider::claude) reader = &readers.claude;
  if (provider == model::Provider::codex) reader = &readers.codex;
  if (provider == model::Provider::grok) reader = &readers.grok;

  std::optional<model::ResourceBudget> fresh;
  if (reader == nullptr) {
    fresh = unavailable(provider, "unsupported usage adapter", "이 공급자의 구독 사용량 어댑터가 없습니다.",
                        *context.clock);
  } else {
    fresh = run_guarded(*reader, context);
    if (!fresh) {
      for (const auto& slot : slots_for(readers)) {
        if (slot.provider == provider) fresh = aborted(slot, context);
      }
    }
  }
  return cache::merge_with_cache({*fresh}, context.cache_file).front();
}

model::ResourceBudget load_budget(model::Provider provider, const Context& context) {
  return load_budget(provider, context, Readers::adapters());
}

model::ResourceBudget load_budget(model::Provider provider) {
  return load_budget(provider, Context::from_environment());
}

}  // namespace keldane::usage
