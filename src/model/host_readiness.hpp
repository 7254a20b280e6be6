#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/json/fields.hpp"

namespace keldane::model {

enum class HostReadinessLevel { pass, info, warning };

// needs_attention when any check is at warning.
enum class HostReadinessState { ready, needs_attention };

// One machine check before a night: "power", "idle_sleep", "lid" or "disk".
struct HostReadinessCheck {
  std::string key;
  HostReadinessLevel level = HostReadinessLevel::info;
  std::string label;
  std::string message;
  std::optional<std::string> action;  // null when nothing needs doing before sleep

  bool operator==(const HostReadinessCheck&) const = default;
};

// Read-only checks of the machine before a night; four checks in a fixed order.
struct HostReadiness {
  std::string observed_at;
  HostReadinessState state = HostReadinessState::ready;
  std::vector<HostReadinessCheck> checks;
  bool read_only = true;
  std::string methodology;

  bool operator==(const HostReadiness&) const = default;
};

}  // namespace keldane::model

namespace keldane {

template <>
struct json::Tags<model::HostReadinessLevel> {
  static constexpr std::array names = {"pass", "info", "warning"};
};

template <>
struct json::Tags<model::HostReadinessState> {
  static constexpr std::array names = {"ready", "needs_attention"};
};

template <>
struct json::Fields<model::HostReadinessCheck> {
  using R = model::HostReadinessCheck;
  static constexpr std::string_view name = "HostReadinessCheck";
  static constexpr auto list =
      json::fields(json::field("key", &R::key), json::field("level", &R::level), json::field("label", &R::label),
                   json::field("message", &R::message), json::field("action", &R::action));
};

template <>
struct json::Fields<model::HostReadiness> {
  using R = model::HostReadiness;
  static constexpr std::string_view name = "HostReadiness";
  static constexpr auto list = json::fields(
      json::field("observed_at", &R::observed_at), json::field("state", &R::state), json::field("checks", &R::checks),
      json::field("read_only", &R::read_only), json::field("methodology", &R::methodology));
};

}  // namespace keldane
