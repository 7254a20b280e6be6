#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "model/json/text_buffer.hpp"

namespace keldane::json {

// The one spelling of a float in every written form: the shortest text that reads back to the same
// double, with ".0" on integral values, and an exponent outside 1e-5 <= |x| < 1e16 ("1e16", "1.5e-7").
// Not-finite values are "null".
void append_float(std::string& out, double value);
void append_float(TextBuffer& out, double value);
std::string float_text(double value);

void append_integer(std::string& out, std::int64_t value);
void append_unsigned(std::string& out, std::uint64_t value);
void append_integer(TextBuffer& out, std::int64_t value);
void append_unsigned(TextBuffer& out, std::uint64_t value);

// Quoted JSON string: escapes exactly \" \\ \b \t \n \f \r and \u00xx for other controls below 0x20;
// everything else as UTF-8, with broken UTF-8 replaced by U+FFFD.
void append_quoted(std::string& out, std::string_view text);
void append_quoted(TextBuffer& out, std::string_view text);

}  // namespace keldane::json
