#pragma once

#include <array>
#include <string_view>

#include "model/json/fields.hpp"

namespace keldane::model {

// The six outside agent tools whose stores are read and through which work can run. The order is
// the order of the snapshot's sources and of every comparison.
enum class Provider { codex, grok, claude, cursor, hermes, openclaw };

const std::array<Provider, 6>& all_providers();

std::string_view tag(Provider provider);

}  // namespace keldane::model

namespace keldane {

template <>
struct json::Tags<model::Provider> {
  static constexpr std::array names = {"codex", "grok", "claude", "cursor", "hermes", "openclaw"};
};

}  // namespace keldane
