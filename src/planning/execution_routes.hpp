#pragma once

#include <filesystem>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "model/route.hpp"
#include "model/usage.hpp"
#include "platform/clock.hpp"
#include "platform/time_text.hpp"

// The ways of running night work on this machine and how ready each one is. Only file locations
// are probed; of the credential files, only the Hermes one is opened, for whether it holds an
// entry for the configured provider.
namespace keldane::execution_routes {

// The first candidate that is an existing regular file (links followed), else the first
// candidate, so the answer is always a path that the routes test again.
// REQUIRES: `candidates` is not empty.
std::filesystem::path first_file(std::initializer_list<std::filesystem::path> candidates);

struct RouteSources {
  std::filesystem::path hermes_config;
  std::filesystem::path hermes_auth;
  std::filesystem::path codex_auth;
  std::filesystem::path claude;
  std::filesystem::path codex;
  std::filesystem::path grok;
  std::filesystem::path cursor;
  std::filesystem::path hermes;
  std::filesystem::path openclaw;

  // The sources under the user's home folder (the current folder when there is none).
  static RouteSources local();
  // The same probes under the given home folder.
  static RouteSources in_home(const std::filesystem::path& home);
};

// The safe keys of the Hermes configuration's model block.
struct HermesModelConfig {
  std::optional<std::string> model;  // "model" or "default"
  std::optional<std::string> provider;
  std::optional<std::string> openai_runtime;

  bool operator==(const HermesModelConfig&) const = default;
};

// Reads the `model:` block line by line; the rest of the file is never interpreted.
HermesModelConfig read_hermes_model_config(std::string_view text);

// The route of one native command-line tool; its state comes from the executable, the login file
// (when the tool has one) and the subscription's budget (when there is one).
model::ExecutionRoute native_route(std::string id, model::Provider surface, std::string runtime,
                                   model::CapacityPool pool, const std::filesystem::path& executable,
                                   const std::optional<std::filesystem::path>& login_file,
                                   const model::ResourceBudget* budget);

// The Hermes default profile's route, from its configuration, its credential file and the budget
// of the subscription it draws on.
model::ExecutionRoute hermes_route(const RouteSources& sources, std::span<const model::ResourceBudget> budgets);

// Six routes: the five native tools, then Hermes. Only the first budget of each provider is used.
// Never fails.
model::ExecutionRouteInventory load(const RouteSources& sources, std::span<const model::ResourceBudget> budgets,
                                    platform::WallTime now);
model::ExecutionRouteInventory load(std::span<const model::ResourceBudget> budgets, platform::WallTime now);

// Reads one provider's budget afresh.
using BudgetReader = std::function<model::ResourceBudget(model::Provider)>;

// The inventory with the fresh budget of the one subscription that the named route draws on; an
// unknown route, or one whose pool has no usage reader, reads none. Never fails.
model::ExecutionRouteInventory load_exact_route_inventory(std::string_view route_id, const RouteSources& sources,
                                                          const BudgetReader& read_budget,
                                                          const platform::Clock& clock);
model::ExecutionRouteInventory load_exact_route_inventory(std::string_view route_id);

}  // namespace keldane::execution_routes
