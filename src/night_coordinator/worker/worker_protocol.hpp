#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "model/json/fields.hpp"
#include "model/receipt.hpp"

// The two records that cross the coordinator's pipes: the request on its standard input and the
// one reply line on its standard output.
namespace keldane::night_coordinator {

enum class CoordinatorWorkerMode { initial, resume };

struct CoordinatorWorkerRequest {
  std::string idempotency_key;  // the plan identifier
  CoordinatorWorkerMode mode = CoordinatorWorkerMode::initial;
};

// "started" with a result, or "error" with a message.
struct CoordinatorWorkerReply {
  std::string kind;
  std::optional<model::PortfolioDispatchResult> result;
  std::optional<std::string> error;
};

}  // namespace keldane::night_coordinator

namespace keldane {

template <>
struct json::Tags<night_coordinator::CoordinatorWorkerMode> {
  static constexpr std::array names = {"initial", "resume"};
};

template <>
struct json::Fields<night_coordinator::CoordinatorWorkerRequest> {
  using R = night_coordinator::CoordinatorWorkerRequest;
  static constexpr std::string_view name = "CoordinatorWorkerRequest";
  static constexpr auto list =
      json::fields(json::field("idempotency_key", &R::idempotency_key), json::field("mode", &R::mode));
};

template <>
struct json::Fields<night_coordinator::CoordinatorWorkerReply> {
  using R = night_coordinator::CoordinatorWorkerReply;
  static constexpr std::string_view name = "CoordinatorWorkerReply";
  static constexpr auto list = json::fields(json::field("kind", &R::kind), json::field("result", &R::result),
                                            json::field("error", &R::error));
};

}  // namespace keldane
