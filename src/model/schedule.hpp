#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "model/json/fields.hpp"
#include "model/usage.hpp"

namespace keldane::model {

// What a slot waits for before it may start: the reset of its pool's usage window, the end of the
// previous slot of its lane, the end of an earlier slot in the same Git working copy. A slot lists
// its reasons in this order.
enum class ScheduleWaitReason { capacity_reset, capacity_pool, workspace };

// One run's place in a lane; hours count from approval.
struct NightScheduleSlot {
  std::uint64_t candidate_rank = 0;
  std::string project;
  std::string route_id;
  double starts_after_hours = 0.0;
  double time_budget_hours = 0.0;
  std::vector<ScheduleWaitReason> wait_reasons;

  bool operator==(const NightScheduleSlot&) const = default;
};

// The runs paid from one pool, one after another, in rank order; never empty.
struct NightScheduleLane {
  CapacityPool capacity_pool = CapacityPool::unknown;
  double planned_hours = 0.0;
  std::vector<NightScheduleSlot> slots;

  bool operator==(const NightScheduleLane&) const = default;
};

// The night laid out in lanes, one per pool that holds a slot, in pool order.
// Holds floats: producers check it with check_finite.
struct NightSchedule {
  std::vector<NightScheduleLane> lanes;
  bool parallel = false;
  std::string methodology;

  bool operator==(const NightSchedule&) const = default;
};

// "CapacityReset", "CapacityPool", "Workspace".
std::string_view display_name(ScheduleWaitReason reason);

// The reasons as the whole-night key material spells them: "[", display names joined by ", ", "]";
// an empty list is "[]".
std::string wait_reasons_display_text(std::span<const ScheduleWaitReason> reasons);

}  // namespace keldane::model

namespace keldane {

template <>
struct json::Tags<model::ScheduleWaitReason> {
  static constexpr std::array names = {"capacity_reset", "capacity_pool", "workspace"};
};

template <>
struct json::DisplayNames<model::ScheduleWaitReason> {
  static constexpr std::array names = {"CapacityReset", "CapacityPool", "Workspace"};
};

template <>
struct json::Fields<model::NightScheduleSlot> {
  using R = model::NightScheduleSlot;
  static constexpr std::string_view name = "NightScheduleSlot";
  static constexpr auto list = json::fields(
      json::field("candidate_rank", &R::candidate_rank), json::field("project", &R::project),
      json::field("route_id", &R::route_id), json::field("starts_after_hours", &R::starts_after_hours),
      json::field("time_budget_hours", &R::time_budget_hours), json::field("wait_reasons", &R::wait_reasons));
};

template <>
struct json::Fields<model::NightScheduleLane> {
  using R = model::NightScheduleLane;
  static constexpr std::string_view name = "NightScheduleLane";
  static constexpr auto list =
      json::fields(json::field("capacity_pool", &R::capacity_pool), json::field("planned_hours", &R::planned_hours),
                   json::field("slots", &R::slots));
};

template <>
struct json::Fields<model::NightSchedule> {
  using R = model::NightSchedule;
  static constexpr std::string_view name = "NightSchedule";
  static constexpr auto list = json::fields(json::field("lanes", &R::lanes), json::field("parallel", &R::parallel),
                                            json::field("methodology", &R::methodology));
};

}  // namespace keldane
