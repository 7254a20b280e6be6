#include "model/json/text_form.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "model/json/utf8.hpp"

namespace keldane::json {

namespace {

// Decimal exponents of the first digit for which the plain decimal layout is used.
constexpr int kLowestDecimalExponent = -5;
constexpr int kHighestDecimalExponent = 15;

}  // namespace

void append_float(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out.append("null");
    return;
  }
  // Scientific form gives the shortest round-trip digits with an explicit exponent, e.g. "4.5e+01".
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  const std::string_view text(buffer, static_cast<std::size_t>(result.ptr - buffer));

  std::size_t at = 0;
  const bool negative = text[0] == '-';
  if (negative) ++at;
  std::string digits;
  while (at < text.size() && text[at] != 'e') {
    if (text[at] != '.') digits.push_back(text[at]);
    ++at;
  }
  const int exponent = std::atoi(std::string(text.substr(at + 1)).c_str());

  if (negative) out.push_back('-');
  if (exponent < kLowestDecimalExponent || exponent > kHighestDecimalExponent) {
    out.push_back(digits[0]);
    if (digits.size() > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out.push_back('e');
    out.append(std::to_string(exponent));
    return;
  }
  const int point = exponent + 1;  // digits before the decimal point
  const int count = static_cast<int>(digits.size());
  if (point <= 0) {
    out.append("0.");
    out.append(static_cast<std::size_t>(-point), '0');
    out.append(digits);
  } else if (point >= count) {
    out.append(digits);
    out.append(static_cast<std::size_t>(point - count), '0');
    out.append(".0");
  } else {
    out.append(digits, 0, static_cast<std::size_t>(point));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(point));
  }
}

std::string float_text(double value) {
  std::string out;
  append_float(out, value);
  return out;
}

void append_integer(std::string& out, std::int64_t value) {
  char buffer[32];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, result.ptr);
}

void append_unsigned(std::string& out, std::uint64_t value) {
  char buffer[32];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, result.ptr);
}

void append_quoted(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t at = 0;
  while (at < text.size()) {
    const auto byte = static_cast<unsigned char>(text[at]);
    if (byte >= 0x80) {
      const Utf8Step step = next_utf8(text, at);
      out.append(step.valid ? text.substr(at, step.length) : kReplacementCharacter);
      at += step.length;
      continue;
    }
    switch (byte) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\b': out.append("\\b"); break;
      case '\t': out.append("\\t"); break;
      case '\n': out.append("\\n"); break;
      case '\f': out.append("\\f"); break;
      case '\r': out.append("\\r"); break;
      default:
        if (byte < 0x20) {
          out.append("\\u00");
          out.push_back(kHex[byte >> 4]);
          out.push_back(kHex[byte & 0x0F]);
        } else {
          out.push_back(static_cast<char>(byte));
        }
    }
    ++at;
  }
  out.push_back('"');
}

}  // namespace keldane::json
