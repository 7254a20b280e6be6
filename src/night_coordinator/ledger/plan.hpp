#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/approved.hpp"
#include "model/json/codec.hpp"
#include "model/json/fields.hpp"
#include "model/json/time_codec.hpp"
#include "model/receipt.hpp"
#include "model/usage.hpp"
#include "night_coordinator/workspace_evidence/snapshot.hpp"
#include "platform/time_text.hpp"

// An approved night frozen on disk: the only place where the night's progress lives. The
// coordinator rewrites it after every step; history, recovery and the morning brief read it back.
namespace keldane::night_coordinator {

// pending, starting and running are open; the other five are final and never change again.
enum class CoordinatorItemState {
  pending,
  starting,
  running,
  completed,
  blocked,
  uncertain,
  skipped_deadline,
  skipped_uncertain,
};

enum class CoordinatorWaitKind { workspace, capacity };

bool is_open(CoordinatorItemState state);

struct CoordinatorItem {
  model::ApprovedPortfolioItem approved;
  CoordinatorItemState state = CoordinatorItemState::pending;
  std::optional<platform::WallTime> started_at;
  std::optional<platform::WallTime> completed_at;
  std::optional<model::DispatchReceipt> receipt;
  std::optional<std::string> error;
  std::optional<std::string> waiting_reason;  // why a due item was not started at the last attempt
  std::optional<CoordinatorWaitKind> waiting_kind;
  std::optional<platform::WallTime> waiting_retry_at;
  std::optional<workspace_evidence::WorkspaceSnapshot> workspace_baseline;
  std::optional<workspace_evidence::WorkspaceSnapshot> workspace_final;
  // Never written: set by a listing that read the item without its damaged snapshots, saying why.
  std::optional<std::string> evidence_damage;

  bool operator==(const CoordinatorItem&) const = default;
};

// One capacity lane: its items run strictly one after another.
struct CoordinatorLane {
  model::CapacityPool capacity_pool = model::CapacityPool::unknown;
  std::vector<CoordinatorItem> items;

  bool operator==(const CoordinatorLane&) const = default;
};

// `state` is free text: "accepted", "running", "completed" or "needs_attention".
struct CoordinatorPlan {
  std::uint32_t version = 1;
  std::string idempotency_key;  // the plan identifier, also the file's stem
  platform::WallTime approved_at{};
  platform::WallTime deadline_at{};
  std::string state;
  std::optional<std::uint32_t> worker_pid;
  platform::WallTime updated_at{};
  std::vector<CoordinatorLane> lanes;
  std::optional<std::string> error;

  bool operator==(const CoordinatorPlan&) const = default;
};

}  // namespace keldane::night_coordinator

namespace keldane {

template <>
struct json::Tags<night_coordinator::CoordinatorItemState> {
  static constexpr std::array names = {"pending",   "starting",  "running",          "completed",
                                       "blocked",   "uncertain", "skipped_deadline", "skipped_uncertain"};
};

template <>
struct json::Tags<night_coordinator::CoordinatorWaitKind> {
  static constexpr std::array names = {"workspace", "capacity"};
};

namespace night_coordinator::detail {
struct CoordinatorItemFields : CoordinatorItem {};
}  // namespace night_coordinator::detail

template <>
struct json::Fields<night_coordinator::detail::CoordinatorItemFields> {
  using R = night_coordinator::CoordinatorItem;
  static constexpr std::string_view name = "CoordinatorItem";
  static constexpr auto list = json::fields(
      json::field("approved", &R::approved), json::field("state", &R::state),
      json::field("started_at", &R::started_at), json::field("completed_at", &R::completed_at),
      json::field("receipt", &R::receipt), json::field("error", &R::error),
      json::field("waiting_reason", &R::waiting_reason), json::field("waiting_kind", &R::waiting_kind),
      json::field("waiting_retry_at", &R::waiting_retry_at),
      json::field("workspace_baseline", &R::workspace_baseline), json::field("workspace_final", &R::workspace_final));
};

// An item frozen before wait reasons were recorded has none in its approved run: that reads as an
// empty list. Everything else is the plain record form.
template <>
struct json::Codec<night_coordinator::CoordinatorItem> {
  using Item = night_coordinator::CoordinatorItem;
  using Form = night_coordinator::detail::CoordinatorItemFields;
  static void write(Writer& writer, const Item& item) { Codec<Form>::write(writer, Form{item}); }
  static SortedValue value_form(const Item& item) { return Codec<Form>::value_form(Form{item}); }
  static Read<Item> read(const Node& node) {
    const Node* approved = node.is_object() ? node.find("approved") : nullptr;
    if (!approved || !approved->is_object() || approved->find("wait_reasons")) {
      auto form = Codec<Form>::read(node);
      if (!form) return refuse(std::move(form).error());
      return Item(std::move(*form));
    }
    Node filled = node;
    for (Member& member : filled.members) {
      if (member.key != "approved") continue;
      Node none;
      none.kind = Node::Kind::array;
      member.value.members.push_back(Member{"wait_reasons", std::nullopt, none});
    }
    auto form = Codec<Form>::read(filled);
    if (!form) return refuse(std::move(form).error());
    return Item(std::move(*form));
  }
};

template <>
struct json::Fields<night_coordinator::CoordinatorLane> {
  using R = night_coordinator::CoordinatorLane;
  static constexpr std::string_view name = "CoordinatorLane";
  static constexpr auto list =
      json::fields(json::field("capacity_pool", &R::capacity_pool), json::field("items", &R::items));
};

template <>
struct json::Fields<night_coordinator::CoordinatorPlan> {
  using R = night_coordinator::CoordinatorPlan;
  static constexpr std::string_view name = "CoordinatorPlan";
  static constexpr auto list = json::fields(
      json::field("version", &R::version), json::field("idempotency_key", &R::idempotency_key),
      json::field("approved_at", &R::approved_at), json::field("deadline_at", &R::deadline_at),
      json::field("state", &R::state), json::field("worker_pid", &R::worker_pid),
      json::field("updated_at", &R::updated_at), json::field("lanes", &R::lanes), json::field("error", &R::error));
};

}  // namespace keldane
