#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "model/json/fields.hpp"
#include "model/json/value.hpp"
#include "model/provider.hpp"

namespace keldane::model {

// blocked when any check is at block.
enum class DispatchPreflightState { ready_for_approval, blocked };

// pass: the condition holds; info: a note that does not block; block: approval is refused.
enum class PreflightLevel { pass, info, block };

struct PreflightCheck {
  std::string key;
  PreflightLevel level = PreflightLevel::info;
  std::string label;
  std::string message;

  bool operator==(const PreflightCheck&) const = default;
};

// One child-process command that the approved run would start, arguments exactly as passed.
struct DispatchCommandPreview {
  std::string step;
  std::string program;
  std::vector<std::string> arguments;
  bool mutates_local_state = false;
  std::string summary;

  bool operator==(const DispatchCommandPreview&) const = default;
};

// One JSON-RPC request that the approved run would send. `params` is held sorted, so it writes and
// reads back with its keys in ascending order whatever order the adapter built them in.
struct DispatchProtocolPreview {
  std::string step;
  std::string method;
  json::SortedValue params;
  bool mutates_local_state = false;
  std::string summary;

  bool operator==(const DispatchProtocolPreview&) const = default;
};

// One dispatch adapter's read-only verdict on one draft, with a preview of what the approved run
// would do. Stored in the plan ledger and hashed with the plan: a preflight read back must write the
// same compact bytes again. `params` may hold floats: producers check it with check_finite.
struct DispatchPreflight {
  std::string draft_id;
  DispatchPreflightState state = DispatchPreflightState::blocked;
  Provider surface = Provider::hermes;
  std::string adapter;
  std::string scope_label;
  std::string scope_value;
  std::string executor_label;
  std::string executor_value;
  std::string transport;
  std::string idempotency_key;
  std::vector<PreflightCheck> checks;
  std::vector<DispatchCommandPreview> commands;
  std::vector<DispatchProtocolPreview> protocol_requests;
  std::string expected_receipt;
  bool read_only = true;
  bool execution_enabled = false;

  bool operator==(const DispatchPreflight&) const = default;
};

}  // namespace keldane::model

namespace keldane {

template <>
struct json::Tags<model::DispatchPreflightState> {
  static constexpr std::array names = {"ready_for_approval", "blocked"};
};

template <>
struct json::Tags<model::PreflightLevel> {
  static constexpr std::array names = {"pass", "info", "block"};
};

template <>
struct json::Fields<model::PreflightCheck> {
  using R = model::PreflightCheck;
  static constexpr std::string_view name = "PreflightCheck";
  static constexpr auto list = json::fields(json::field("key", &R::key), json::field("level", &R::level),
                                            json::field("label", &R::label), json::field("message", &R::message));
};

template <>
struct json::Fields<model::DispatchCommandPreview> {
  using R = model::DispatchCommandPreview;
  static constexpr std::string_view name = "DispatchCommandPreview";
  static constexpr auto list = json::fields(
      json::field("step", &R::step), json::field("program", &R::program), json::field("arguments", &R::arguments),
      json::field("mutates_local_state", &R::mutates_local_state), json::field("summary", &R::summary));
};

template <>
struct json::Fields<model::DispatchProtocolPreview> {
  using R = model::DispatchProtocolPreview;
  static constexpr std::string_view name = "DispatchProtocolPreview";
  static constexpr auto list =
      json::fields(json::field("step", &R::step), json::field("method", &R::method), json::field("params", &R::params),
                   json::field("mutates_local_state", &R::mutates_local_state), json::field("summary", &R::summary));
};

template <>
struct json::Fields<model::DispatchPreflight> {
  using R = model::DispatchPreflight;
  static constexpr std::string_view name = "DispatchPreflight";
  static constexpr auto list = json::fields(
      json::field("draft_id", &R::draft_id), json::field("state", &R::state), json::field("surface", &R::surface),
      json::field("adapter", &R::adapter), json::field("scope_label", &R::scope_label),
      json::field("scope_value", &R::scope_value), json::field("executor_label", &R::executor_label),
      json::field("executor_value", &R::executor_value), json::field("transport", &R::transport),
      json::field("idempotency_key", &R::idempotency_key), json::field("checks", &R::checks),
      json::field("commands", &R::commands), json::field("protocol_requests", &R::protocol_requests),
      json::field("expected_receipt", &R::expected_receipt), json::field("read_only", &R::read_only),
      json::field("execution_enabled", &R::execution_enabled));
};

}  // namespace keldane
