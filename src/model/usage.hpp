#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/json/fields.hpp"
#include "model/provider.hpp"

namespace keldane::model {

// Whether a reading (or a route) can be trusted: current; usable with a caveat, such as the last
// good reading standing in for a failed one; not usable.
enum class ResourceState { ready, degraded, unavailable };

// The subscription pool a route is charged to. The order is the order of comparison (the night
// schedule keys its lanes and the budgets by pool).
enum class CapacityPool {
  claude_subscription,
  codex_subscription,
  grok_subscription,
  cursor_subscription,
  api_credits,
  unknown,
};

// One rate-limit or billing window.
struct UsageWindow {
  std::string label;
  double used_percent = 0.0;
  std::optional<std::string> resets_at;

  bool operator==(const UsageWindow&) const = default;
};

// The usage state of one subscription.
struct ResourceBudget {
  Provider provider = Provider::codex;
  ResourceState state = ResourceState::unavailable;
  std::optional<std::string> plan;
  std::vector<UsageWindow> windows;
  std::optional<std::string> credits;
  std::string observed_at;
  std::string source_label;
  std::optional<std::string> message;

  bool operator==(const ResourceBudget&) const = default;
};

// "ClaudeSubscription", ...: the spelling folded into the whole-night digest.
std::string_view display_name(CapacityPool pool);

}  // namespace keldane::model

namespace keldane {

template <>
struct json::Tags<model::ResourceState> {
  static constexpr std::array names = {"ready", "degraded", "unavailable"};
};

template <>
struct json::Tags<model::CapacityPool> {
  static constexpr std::array names = {"claude_subscription", "codex_subscription",
                                       "grok_subscription",   "cursor_subscription",
                                       "api_credits",         "unknown"};
};

template <>
struct json::DisplayNames<model::CapacityPool> {
  static constexpr std::array names = {"ClaudeSubscription", "CodexSubscription", "GrokSubscription",
                                       "CursorSubscription", "ApiCredits",        "Unknown"};
};

template <>
struct json::Fields<model::UsageWindow> {
  static constexpr std::string_view name = "UsageWindow";
  static constexpr auto list = json::fields(json::field("label", &model::UsageWindow::label),
                                            json::field("used_percent", &model::UsageWindow::used_percent),
                                            json::field("resets_at", &model::UsageWindow::resets_at));
};

template <>
struct json::Fields<model::ResourceBudget> {
  static constexpr std::string_view name = "ResourceBudget";
  static constexpr auto list = json::fields(
      json::field("provider", &model::ResourceBudget::provider),
      json::field("state", &model::ResourceBudget::state), json::field("plan", &model::ResourceBudget::plan),
      json::field("windows", &model::ResourceBudget::windows),
      json::field("credits", &model::ResourceBudget::credits),
      json::field("observed_at", &model::ResourceBudget::observed_at),
      json::field("source_label", &model::ResourceBudget::source_label),
      json::field("message", &model::ResourceBudget::message));
};

}  // namespace keldane
