#pragma once

#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "model/json/fields.hpp"
#include "model/preflight.hpp"
#include "model/run_draft.hpp"
#include "model/schedule.hpp"

namespace keldane::model {

// A consumed single-run approval: exact copies of the registered draft and preflight, so the run
// that starts is the one the user read.
struct ApprovedDispatch {
  NightRunDraft draft;
  DispatchPreflight preflight;

  bool operator==(const ApprovedDispatch&) const = default;
};

// One approved run of a whole night with its place in it; hours count from the approval.
// Holds floats: producers check it with check_finite.
struct ApprovedPortfolioItem {
  ApprovedDispatch dispatch;
  double starts_after_hours = 0.0;
  double time_budget_hours = 0.0;
  std::vector<ScheduleWaitReason> wait_reasons;

  bool operator==(const ApprovedPortfolioItem&) const = default;
};

// An approved item as the night ledger stores it. Items written before wait reasons were recorded
// have none: a missing "wait_reasons" reads as an empty list, while every other key is required.
Result<ApprovedPortfolioItem> read_stored_portfolio_item(std::string_view text);

}  // namespace keldane::model

namespace keldane {

template <>
struct json::Fields<model::ApprovedDispatch> {
  using R = model::ApprovedDispatch;
  static constexpr std::string_view name = "ApprovedDispatch";
  static constexpr auto list = json::fields(json::field("draft", &R::draft), json::field("preflight", &R::preflight));
};

template <>
struct json::Fields<model::ApprovedPortfolioItem> {
  using R = model::ApprovedPortfolioItem;
  static constexpr std::string_view name = "ApprovedPortfolioItem";
  static constexpr auto list =
      json::fields(json::field("dispatch", &R::dispatch), json::field("starts_after_hours", &R::starts_after_hours),
                   json::field("time_budget_hours", &R::time_budget_hours),
                   json::field("wait_reasons", &R::wait_reasons));
};

}  // namespace keldane
