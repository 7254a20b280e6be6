#include "claude_dispatch/worker/claude_result.hpp"

#include "claude_dispatch/ledger/transcript_evidence.hpp"
#include "model/json/parse.hpp"
#include "platform/unicode.hpp"

namespace keldane::claude_dispatch::worker {
namespace {

// Scanning for a closing brace from every "{" is quadratic on hostile output; past this many bytes
// scanned the output counts as holding no result.
constexpr std::size_t kScanBudget = 64 * 1024 * 1024;

// The end of the object that would begin at `open`, found by depth outside strings; the strict
// parser then decides whether that text really is one.
std::optional<std::size_t> object_end(std::string_view text, std::size_t open, std::size_t& budget) {
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = open; i < text.size(); ++i) {
    if (budget == 0) return std::nullopt;
    --budget;
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (--depth == 0) return i + 1;
      if (depth < 0) return std::nullopt;
    }
  }
  return std::nullopt;
}

std::optional<json::Node> embedded_result(std::string_view output) {
  const std::string text = platform::clean_utf8(output);
  std::size_t budget = kScanBudget;
  for (auto open = text.find('{'); open != std::string::npos && budget > 0; open = text.find('{', open + 1)) {
    const auto end = object_end(text, open, budget);
    if (!end) continue;
    auto node = json::parse(std::string_view(text).substr(open, *end - open));
    if (node && node->is_object() && node->find("session_id") != nullptr) return std::move(*node);
  }
  return std::nullopt;
}

}  // namespace

ClaudeResult read_claude_result(std::string_view output) {
  auto whole = json::parse(output);
  std::optional<json::Node> node;
  if (whole) {
    node = std::move(*whole);
  } else {
    node = embedded_result(output);
  }
  ClaudeResult result;
  if (!node) return result;
  result.found = true;
  if (!node->is_object()) return result;
  const json::Node* session = node->find("session_id");
  if (session != nullptr && session->is_string() && ledger::is_valid_session_id(session->text)) {
    result.fork_session_id = session->text;
  }
  const json::Node* text = node->find("result");
  if (text != nullptr && text->is_string()) result.result = platform::cut_code_points(text->text, kResultTextChars);
  const json::Node* is_error = node->find("is_error");
  result.is_error = is_error != nullptr && is_error->kind == json::Node::Kind::boolean && is_error->boolean;
  return result;
}

}  // namespace keldane::claude_dispatch::worker
