#include "model/json/utf8.hpp"

#include "model/json/string_scan.hpp"

namespace keldane::json {

namespace {

// The end of the valid UTF-8 that starts at `at`: ASCII is skipped a word at a time.
std::size_t valid_run_end(std::string_view text, std::size_t at) {
  while (true) {
    at += ascii_run(text.data() + at, text.data() + text.size());
    if (at == text.size()) return at;
    const Utf8Step step = next_utf8(text, at);
    if (!step.valid) return at;
    at += step.length;
  }
}

}  // namespace

bool is_valid_utf8(std::string_view text) { return valid_run_end(text, 0) == text.size(); }

std::string sanitize_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  while (true) {
    const std::size_t end = valid_run_end(text, at);
    out.append(text.substr(at, end - at));
    if (end == text.size()) return out;
    out.append(kReplacementCharacter);
    at = end + next_utf8(text, end).length;
  }
}

}  // namespace keldane::json
