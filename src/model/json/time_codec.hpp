#pragma once

#include "model/json/codec.hpp"
#include "platform/time_text.hpp"

namespace keldane {

// Typed instants in the ledgers: RFC 3339 in UTC ending in "Z"; any offset reads. Declared once
// here, so every record holding a WallTime writes it the same way.
template <>
struct json::Codec<platform::WallTime> {
  static void write(Writer& writer, platform::WallTime instant) {
    writer.string(platform::format_rfc3339(instant, platform::UtcMark::LetterZ));
  }
  static SortedValue value_form(platform::WallTime instant) {
    return SortedValue(platform::format_rfc3339(instant, platform::UtcMark::LetterZ));
  }
  static Read<platform::WallTime> read(const Node& node) {
    if (!node.is_string()) return refuse(invalid_type(node, "a string"));
    const auto instant = platform::parse_rfc3339_instant(node.text);
    if (!instant) return refuse(invalid_value(node, "an RFC 3339 time"));
    return *instant;
  }
};

}  // namespace keldane
