#include "usage/find_json.hpp"

#include <cstdint>
#include <istream>
#include <streambuf>

namespace keldane::usage::transport {
namespace {

// Lets the JSON reader take one value from a stretch of text without copying it; the reader stops
// after the value and never looks at what follows.
class TextBuffer : public std::streambuf {
 public:
  explicit TextBuffer(std::string_view text) {
    char* begin = const_cast<char*>(text.data());
    setg(begin, begin, begin + text.size());
  }
};

std::optional<json::Value> read_value_at(std::string_view text) {
  TextBuffer buffer(text);
  std::istream in(&buffer);
  json::Value value;
  try {
    in >> value;
  } catch (...) {
    return std::nullopt;
  }
  return value;
}

}  // namespace

std::optional<json::Value> find_json_value(std::string_view text, const ValueTest& test) {
  for (auto start = text.find('{'); start != std::string_view::npos; start = text.find('{', start + 1)) {
    auto value = read_value_at(text.substr(start));
    if (value && test(*value)) return value;
  }
  return std::nullopt;
}

bool has_usage_reply_id(const json::Value& value) {
  if (!value.is_object()) return false;
  const auto id = value.find("id");
  if (id == value.end() || !id->is_number_integer()) return false;
  if (id->is_number_unsigned()) return id->get<std::uint64_t>() == 2;
  return id->get<std::int64_t>() == 2;
}

}  // namespace keldane::usage::transport
