#include "model/json/quoted_input.hpp"

#include <cstdio>

#include "model/json/utf8.hpp"

namespace keldane::json {
namespace {

// C0 and C1 controls, the line and paragraph separators (line breaks to many readers) and the
// bidirectional embeddings, overrides and isolates (they reorder the text shown around them).
bool is_escaped_control(char32_t code_point) {
  return code_point < 0x20 || (code_point >= 0x7F && code_point <= 0x9F) || code_point == 0x2028 ||
         code_point == 0x2029 || (code_point >= 0x202A && code_point <= 0x202E) ||
         (code_point >= 0x2066 && code_point <= 0x2069);
}

void append_escape(std::string& out, const char* form, unsigned value) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, form, value);
  out.append(buffer);
}

}  // namespace

std::string quote_input(std::string_view text) {
  std::string out;
  std::size_t shown = 0;
  while (!text.empty()) {
    if (shown == kQuotedInputLimit) {
      out.append("…");
      break;
    }
    const Utf8Step step = next_utf8(text, 0);
    // A broken sequence is shown a byte at a time, each byte one character of the limit.
    if (!step.valid) {
      append_escape(out, "\\x{%x}", static_cast<unsigned char>(text.front()));
      text.remove_prefix(1);
    } else {
      const char32_t code_point = step.code_point;
      const std::size_t length = step.length;
      switch (code_point) {
        case '\\': out.append("\\\\"); break;
        case '\n': out.append("\\n"); break;
        case '\r': out.append("\\r"); break;
        case '\t': out.append("\\t"); break;
        default:
          if (is_escaped_control(code_point)) {
            append_escape(out, "\\u{%x}", static_cast<unsigned>(code_point));
          } else {
            out.append(text.substr(0, length));
          }
      }
      text.remove_prefix(length);
    }
    ++shown;
  }
  return out;
}

}  // namespace keldane::json
