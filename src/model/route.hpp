#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/json/fields.hpp"
#include "model/provider.hpp"
#include "model/usage.hpp"

namespace keldane::model {

enum class RouteCapability { resume_session, goal_loop, mcp, cross_session_memory, native_sandbox };

// How far the dispatch contract covers a route: in place; more guardrails needed before automatic
// runs; only observed.
enum class AdapterReadiness { contract_ready, guardrail_required, observe_only };

// One way to run night work. Its compact bytes are hashed into run fingerprints and idempotency
// keys, so the field order and keys below are part of every stored key.
struct ExecutionRoute {
  std::string id;
  Provider surface = Provider::codex;
  std::optional<Provider> model_provider;
  std::optional<std::string> executor_profile;
  std::optional<std::string> model;
  std::string runtime;
  CapacityPool capacity_pool = CapacityPool::unknown;
  ResourceState state = ResourceState::unavailable;
  bool configured = false;
  std::vector<RouteCapability> capabilities;
  AdapterReadiness adapter_readiness = AdapterReadiness::observe_only;
  std::string dispatch_interface;
  std::optional<std::string> receipt_source;
  std::vector<std::string> dispatch_guardrails;
  std::string source_label;
  std::optional<std::string> message;
  std::vector<std::string> limitations;

  bool operator==(const ExecutionRoute&) const = default;
};

// All routes known at planning time.
struct ExecutionRouteInventory {
  std::string generated_at;
  std::vector<ExecutionRoute> routes;
  std::vector<std::string> warnings;
  std::string methodology;

  bool operator==(const ExecutionRouteInventory&) const = default;
};

// The inventory's fixed `methodology` text.
std::string_view route_inventory_methodology();

}  // namespace keldane::model

// ---- JSON forms (written only; the fingerprints hash the compact bytes of a route).
namespace keldane {

template <>
struct json::Tags<model::RouteCapability> {
  static constexpr std::array names = {"resume_session", "goal_loop", "mcp", "cross_session_memory",
                                       "native_sandbox"};
};

template <>
struct json::Tags<model::AdapterReadiness> {
  static constexpr std::array names = {"contract_ready", "guardrail_required", "observe_only"};
};

template <>
struct json::Fields<model::ExecutionRoute> {
  using R = model::ExecutionRoute;
  static constexpr std::string_view name = "ExecutionRoute";
  static constexpr auto list = json::fields(
      json::field("id", &R::id), json::field("surface", &R::surface),
      json::field("model_provider", &R::model_provider), json::field("executor_profile", &R::executor_profile),
      json::field("model", &R::model), json::field("runtime", &R::runtime),
      json::field("capacity_pool", &R::capacity_pool), json::field("state", &R::state),
      json::field("configured", &R::configured), json::field("capabilities", &R::capabilities),
      json::field("adapter_readiness", &R::adapter_readiness),
      json::field("dispatch_interface", &R::dispatch_interface),
      json::field("receipt_source", &R::receipt_source),
      json::field("dispatch_guardrails", &R::dispatch_guardrails), json::field("source_label", &R::source_label),
      json::field("message", &R::message), json::field("limitations", &R::limitations));
};

template <>
struct json::Fields<model::ExecutionRouteInventory> {
  using R = model::ExecutionRouteInventory;
  static constexpr std::string_view name = "ExecutionRouteInventory";
  static constexpr auto list =
      json::fields(json::field("generated_at", &R::generated_at), json::field("routes", &R::routes),
                   json::field("warnings", &R::warnings), json::field("methodology", &R::methodology));
};

}  // namespace keldane
