#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace keldane::json {

// How much of an offending value an error text shows.
inline constexpr std::size_t kQuotedInputLimit = 120;

// A value from outside (an argument, a stored cell) as an error text may quote it: at most
// kQuotedInputLimit characters, cut at a character boundary and marked with "…"; control
// characters, the line and paragraph separators, the bidirectional controls, backslashes and bytes
// that are not UTF-8 escaped, so the text stays one readable line in its own order whatever was
// sent.
std::string quote_input(std::string_view text);

}  // namespace keldane::json
