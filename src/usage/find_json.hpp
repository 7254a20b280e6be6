#pragma once

#include <functional>
#include <optional>
#include <string_view>

#include "model/json/value.hpp"

namespace keldane::usage::transport {

using ValueTest = std::function<bool(const json::Value&)>;

// Tools mix JSON with other output (banners, log lines, several values on one line), so every "{"
// of the text, in text order, is a candidate start, nested ones and ones inside strings included.
// The first value that reads from there (whatever follows it) and passes `test` is the answer.
std::optional<json::Value> find_json_value(std::string_view text, const ValueTest& test);

// The test of the streaming exchange: member "id" is the integer 2 (2.0 does not count). The
// usage request of both streaming tools carries id 2; their initialize request has id 1.
bool has_usage_reply_id(const json::Value& value);

}  // namespace keldane::usage::transport
