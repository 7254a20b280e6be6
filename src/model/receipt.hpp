#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/json/fields.hpp"
#include "model/provider.hpp"

namespace keldane::model {

// The state of a run as its receipt saw it at the start. queued is given only by the Hermes
// route; uncertain means the start could not be confirmed and is never retried automatically.
enum class DispatchReceiptState { started, completed, queued, blocked, uncertain };

// Proof that one approved night run was started on its route. Kept in the plan ledger with its
// item and hashed with the plan, so it must read back to the same compact bytes.
struct DispatchReceipt {
  std::string received_at;
  std::string draft_id;
  std::string project;
  std::string adapter;
  std::string board;
  std::string task_id;
  DispatchReceiptState state = DispatchReceiptState::uncertain;
  std::string task_status;
  std::optional<std::int64_t> run_id;
  std::optional<std::int64_t> worker_pid;
  std::optional<std::string> session_id;
  std::optional<std::string> thread_id;
  std::optional<std::string> turn_id;
  std::string idempotency_key;
  std::string receipt_source;
  std::string message;

  bool operator==(const DispatchReceipt&) const = default;
};

// One item of a whole-night start: its receipt, or the error of its start.
struct PortfolioDispatchOutcome {
  std::string draft_id;
  std::string project;
  Provider surface = Provider::hermes;
  std::optional<DispatchReceipt> receipt;
  std::optional<std::string> error;

  bool operator==(const PortfolioDispatchOutcome&) const = default;
};

// The answer to starting or resuming a whole approved night; also the result in the coordinator
// worker's reply line.
struct PortfolioDispatchResult {
  std::string started_at;
  std::string approval_id;
  std::vector<PortfolioDispatchOutcome> outcomes;
  std::string message;

  bool operator==(const PortfolioDispatchResult&) const = default;
};

}  // namespace keldane::model

namespace keldane {

template <>
struct json::Tags<model::DispatchReceiptState> {
  static constexpr std::array names = {"started", "completed", "queued", "blocked", "uncertain"};
};

template <>
struct json::Fields<model::DispatchReceipt> {
  using R = model::DispatchReceipt;
  static constexpr std::string_view name = "DispatchReceipt";
  static constexpr auto list = json::fields(
      json::field("received_at", &R::received_at), json::field("draft_id", &R::draft_id),
      json::field("project", &R::project), json::field("adapter", &R::adapter), json::field("board", &R::board),
      json::field("task_id", &R::task_id), json::field("state", &R::state), json::field("task_status", &R::task_status),
      json::field("run_id", &R::run_id), json::field("worker_pid", &R::worker_pid),
      json::field("session_id", &R::session_id), json::field("thread_id", &R::thread_id),
      json::field("turn_id", &R::turn_id), json::field("idempotency_key", &R::idempotency_key),
      json::field("receipt_source", &R::receipt_source), json::field("message", &R::message));
};

template <>
struct json::Fields<model::PortfolioDispatchOutcome> {
  using R = model::PortfolioDispatchOutcome;
  static constexpr std::string_view name = "PortfolioDispatchOutcome";
  static constexpr auto list = json::fields(json::field("draft_id", &R::draft_id), json::field("project", &R::project),
                                            json::field("surface", &R::surface), json::field("receipt", &R::receipt),
                                            json::field("error", &R::error));
};

template <>
struct json::Fields<model::PortfolioDispatchResult> {
  using R = model::PortfolioDispatchResult;
  static constexpr std::string_view name = "PortfolioDispatchResult";
  static constexpr auto list =
      json::fields(json::field("started_at", &R::started_at), json::field("approval_id", &R::approval_id),
                   json::field("outcomes", &R::outcomes), json::field("message", &R::message));
};

}  // namespace keldane
