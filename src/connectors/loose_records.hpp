#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "model/json/node.hpp"
#include "model/json/read_error.hpp"

// Reading the loosely shaped JSON records some tools keep (objects or positional arrays).
namespace keldane::connectors {

std::string refusal(const json::ReadError& error);

// "`key`: invalid type: ..., expected ..."
std::string refusal(std::string_view key, const json::ReadError& error);

// The values of a record's keys, in the order of `keys`: from an object (a key given twice is
// refused, unknown keys are ignored) or from an array listing the values in that order, of which
// the last `optional_tail` may be left off. A missing value is nullptr.
Result<std::vector<const json::Node*>> record_fields(const json::Node& node, std::span<const std::string_view> keys,
                                                     std::size_t optional_tail = 0);

Result<std::optional<std::string>> optional_text(const json::Node* node, std::string_view key);

}  // namespace keldane::connectors
