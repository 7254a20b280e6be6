#pragma once

#include <nlohmann/json.hpp>

#include "model/json/node.hpp"
#include "model/json/writer.hpp"

namespace keldane::json {

// A free JSON value: object keys in insertion order, integers and floats kept apart.
using Value = nlohmann::ordered_json;

// The value form: objects are sorted maps, so their keys are written in ascending byte order.
using SortedValue = nlohmann::json;

// Duplicate keys keep the last value.
Value to_value(const Node& node);
SortedValue to_sorted_value(const Node& node);

// Not-finite floats become null, as every written form has them.
SortedValue to_sorted_value(const Value& value);
SortedValue to_sorted_value(const SortedValue& value);

// Writes a free value as held; not-finite floats are written null.
void write_value(Writer& writer, const Value& value);
void write_value(Writer& writer, const SortedValue& value);

// Nodes without positions.
Node from_value(const Value& value);
Node from_value(const SortedValue& value);

}  // namespace keldane::json
