#include "model/json/text_form.hpp"

#include <charconv>
#include <cmath>
#include <cstring>

#include "model/json/string_scan.hpp"
#include "model/json/utf8.hpp"

namespace keldane::json {

namespace {

// Decimal exponents of the first digit for which the plain decimal layout is used.
constexpr int kLowestDecimalExponent = -5;
constexpr int kHighestDecimalExponent = 15;

// Longest float text: a sign, "0.0000" and 17 digits, or a sign, 17 digits, a point and "e-324".
constexpr std::size_t kFloatRoom = 40;
constexpr std::size_t kIntegerRoom = 24;

// Writes the float's text at `out` and returns its end. REQUIRES: kFloatRoom bytes at `out`.
char* write_float(char* out, double value) {
  if (!std::isfinite(value)) {
    std::memcpy(out, "null", 4);
    return out + 4;
  }
  // Scientific form gives the shortest round-trip digits with an explicit exponent, e.g. "4.5e+01".
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  const std::string_view text(buffer, static_cast<std::size_t>(result.ptr - buffer));

  std::size_t at = 0;
  const bool negative = text[0] == '-';
  if (negative) ++at;
  char digits[32];
  int count = 0;
  for (; at < text.size() && text[at] != 'e'; ++at) {
    if (text[at] != '.') digits[count++] = text[at];
  }
  int exponent = 0;
  std::from_chars(text.data() + at + (text[at + 1] == '+' ? 2 : 1), text.data() + text.size(), exponent);

  char* p = out;
  if (negative) *p++ = '-';
  if (exponent < kLowestDecimalExponent || exponent > kHighestDecimalExponent) {
    *p++ = digits[0];
    if (count > 1) {
      *p++ = '.';
      std::memcpy(p, digits + 1, static_cast<std::size_t>(count - 1));
      p += count - 1;
    }
    *p++ = 'e';
    return std::to_chars(p, out + kFloatRoom, exponent).ptr;
  }
  const int point = exponent + 1;  // digits before the decimal point
  if (point <= 0) {
    std::memcpy(p, "0.", 2);
    p += 2;
    std::memset(p, '0', static_cast<std::size_t>(-point));
    p += -point;
    std::memcpy(p, digits, static_cast<std::size_t>(count));
    return p + count;
  }
  if (point >= count) {
    std::memcpy(p, digits, static_cast<std::size_t>(count));
    p += count;
    std::memset(p, '0', static_cast<std::size_t>(point - count));
    p += point - count;
    std::memcpy(p, ".0", 2);
    return p + 2;
  }
  std::memcpy(p, digits, static_cast<std::size_t>(point));
  p += point;
  *p++ = '.';
  std::memcpy(p, digits + point, static_cast<std::size_t>(count - point));
  return p + (count - point);
}

// Appends to a std::string through the same calls as to a TextBuffer.
struct StringSink {
  std::string& out;
  void append(char c) { out.push_back(c); }
  void append(std::string_view text) { out.append(text); }
};

void append_escape(auto& out, unsigned char byte) {
  static constexpr char kHex[] = "0123456789abcdef";
  switch (byte) {
    case '"': out.append("\\\""); return;
    case '\\': out.append("\\\\"); return;
    case '\b': out.append("\\b"); return;
    case '\t': out.append("\\t"); return;
    case '\n': out.append("\\n"); return;
    case '\f': out.append("\\f"); return;
    case '\r': out.append("\\r"); return;
    default: {
      const char escape[] = {'\\', 'u', '0', '0', kHex[byte >> 4], kHex[byte & 0x0F]};
      out.append(std::string_view(escape, sizeof escape));
    }
  }
}

// Valid UTF-8 and plain bytes are copied in runs; only escapes and broken sequences interrupt them.
// The first `plain` bytes are already known to be plain.
void quote(auto& out, std::string_view text, std::size_t plain = 0) {
  out.append('"');
  const char* const data = text.data();
  std::size_t run = 0;
  std::size_t at = plain;
  while (true) {
    at += plain_run(data + at, data + text.size());
    if (at == text.size()) break;
    const auto byte = static_cast<unsigned char>(data[at]);
    if (byte >= 0x80) {
      const Utf8Step step = next_utf8(text, at);
      if (step.valid) {
        at += step.length;
        continue;
      }
      out.append(text.substr(run, at - run));
      out.append(kReplacementCharacter);
      at += step.length;
    } else {
      out.append(text.substr(run, at - run));
      append_escape(out, byte);
      ++at;
    }
    run = at;
  }
  out.append(text.substr(run));
  out.append('"');
}

}  // namespace

void append_float(std::string& out, double value) {
  char buffer[kFloatRoom];
  out.append(buffer, write_float(buffer, value));
}

void append_float(TextBuffer& out, double value) {
  char* const at = out.room(kFloatRoom);
  out.advance(static_cast<std::size_t>(write_float(at, value) - at));
}

std::string float_text(double value) {
  std::string out;
  append_float(out, value);
  return out;
}

void append_integer(std::string& out, std::int64_t value) {
  char buffer[kIntegerRoom];
  out.append(buffer, std::to_chars(buffer, buffer + sizeof buffer, value).ptr);
}

void append_unsigned(std::string& out, std::uint64_t value) {
  char buffer[kIntegerRoom];
  out.append(buffer, std::to_chars(buffer, buffer + sizeof buffer, value).ptr);
}

void append_integer(TextBuffer& out, std::int64_t value) {
  char* const at = out.room(kIntegerRoom);
  out.advance(static_cast<std::size_t>(std::to_chars(at, at + kIntegerRoom, value).ptr - at));
}

void append_unsigned(TextBuffer& out, std::uint64_t value) {
  char* const at = out.room(kIntegerRoom);
  out.advance(static_cast<std::size_t>(std::to_chars(at, at + kIntegerRoom, value).ptr - at));
}

void append_quoted(std::string& out, std::string_view text) {
  StringSink sink{out};
  quote(sink, text);
}

void append_quoted(TextBuffer& out, std::string_view text) {
  // Most strings, keys above all, need no escape: one copy between the quotes.
  const std::size_t plain = plain_run(text.data(), text.data() + text.size());
  if (plain < text.size()) return quote(out, text, plain);
  char* const at = out.room(text.size() + 2);
  at[0] = '"';
  std::memcpy(at + 1, text.data(), text.size());
  at[text.size() + 1] = '"';
  out.advance(text.size() + 2);
}

}  // namespace keldane::json
