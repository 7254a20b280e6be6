#include "usage/cache.hpp"

#include <algorithm>

#include "model/json/json.hpp"
#include "platform/files.hpp"
#include "platform/folders.hpp"
#include "platform/unicode.hpp"

namespace keldane::usage::cache {
namespace {

// A few providers' readings take a few kilobytes; anything far larger is not ours.
constexpr std::size_t kMaxFileBytes = 4 * 1024 * 1024;
// Plans, labels and reset times are a few words; a tool that sends megabytes must not make a file
// the reader refuses, which would lose every provider's entry at the next write.
constexpr std::size_t kMaxStoredText = 256;

using Budgets = std::vector<model::ResourceBudget>;

Budgets::const_iterator find_provider(const Budgets& budgets, model::Provider provider) {
  return std::find_if(budgets.begin(), budgets.end(),
                      [&](const model::ResourceBudget& each) { return each.provider == provider; });
}

void cap(std::string& text) {
  if (text.size() > kMaxStoredText) text = platform::cut_code_points(text, kMaxStoredText, "…");
}

void cap(std::optional<std::string>& text) {
  if (text) cap(*text);
}

model::ResourceBudget capped_for_storage(model::ResourceBudget budget) {
  cap(budget.plan);
  cap(budget.credits);
  cap(budget.observed_at);
  cap(budget.source_label);
  cap(budget.message);
  for (auto& window : budget.windows) {
    cap(window.label);
    cap(window.resets_at);
  }
  return budget;
}

}  // namespace

std::optional<std::filesystem::path> path() { return platform::usage_cache_path(); }

bool is_success(const model::ResourceBudget& budget) {
  return budget.state == model::ResourceState::ready && !budget.windows.empty();
}

Budgets read_stored(const std::optional<std::filesystem::path>& file) {
  if (!file) return {};
  auto bytes = platform::read_file_capped(file->string(), kMaxFileBytes);
  if (!bytes) return {};
  auto stored = json::read_text<Budgets>(*bytes);
  if (!stored) return {};
  return std::move(*stored);
}

model::ResourceBudget fallback_to_last_success(const model::ResourceBudget& fresh, const Budgets& stored,
                                               Budgets& to_save) {
  if (is_success(fresh)) {
    const auto same = find_provider(to_save, fresh.provider);
    if (same == to_save.end()) {
      to_save.push_back(fresh);
    } else {
      to_save[static_cast<std::size_t>(same - to_save.begin())] = fresh;
    }
    return fresh;
  }
  const auto last = find_provider(stored, fresh.provider);
  if (last == stored.end() || last->windows.empty()) return fresh;
  model::ResourceBudget standby = *last;
  standby.state = model::ResourceState::degraded;
  standby.source_label += kStaleSuffix;
  standby.message = fresh.message ? "실시간 조회 실패: " + *fresh.message
                                  : std::string("실시간 사용량을 확인하지 못했습니다.");
  return standby;
}

Budgets merge_with_cache(const Budgets& fresh, const std::optional<std::filesystem::path>& file) {
  const Budgets stored = read_stored(file);
  Budgets to_save = stored;
  Budgets answer;
  answer.reserve(fresh.size());
  for (const auto& each : fresh) answer.push_back(fallback_to_last_success(each, stored, to_save));
  // Saved even when nothing changed; a failed save is silent and leaves the old file in place.
  if (!to_save.empty()) static_cast<void>(save(to_save, file));
  return answer;
}

Status save(const Budgets& budgets, const std::optional<std::filesystem::path>& file) {
  if (!file) return fail("사용량 캐시 위치를 찾지 못했습니다.");
  // A non-finite percentage would be written as null and the whole file would no longer read.
  if (!json::all_finite(budgets)) return fail("사용량 캐시에 기록할 수 없는 값이 있습니다.");
  Budgets capped;
  capped.reserve(budgets.size());
  for (const auto& budget : budgets) capped.push_back(capped_for_storage(budget));
  const std::string text = json::to_pretty(capped);
  // What the reader would refuse is not written: the file in place stays readable.
  if (text.size() > kMaxFileBytes) return fail("사용량 캐시가 너무 커서 기록하지 않았습니다.");
  KELDANE_TRY_STATUS(platform::create_private_dirs(file->parent_path()));
  auto replaced = platform::replace_atomically(file->string(), text, 0600);
  if (!replaced) return fail(replaced.error().message);
  return {};
}

}  // namespace keldane::usage::cache
