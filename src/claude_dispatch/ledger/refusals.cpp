#include "claude_dispatch/ledger/refusals.hpp"

#include <sys/stat.h>

#include <map>
#include <mutex>
#include <optional>
#include <tuple>

#include "claude_dispatch/ledger/transcript_lines.hpp"
#include "model/json/json.hpp"
#include "platform/unicode.hpp"

namespace keldane::claude_dispatch::ledger {
namespace {

constexpr std::string_view kDeniedOpen = "Permission to use ";
constexpr std::string_view kDeniedClose = " has been denied";
constexpr std::string_view kWithCommand = " with command ";
constexpr std::string_view kReadOpen = "Permission to read ";
constexpr std::string_view kToolError = "<tool_use_error>";

std::string shown(std::string_view text) {
  return platform::cut_code_points(platform::collapse_white_space(platform::clean_utf8(text)), kRefusalChars, "…");
}

// The text of a tool result: a string, or the text parts of a list.
std::string result_text(const json::Node& content) {
  if (content.is_string()) return content.text;
  std::string text;
  if (!content.is_array()) return text;
  for (const auto& part : content.items) {
    const json::Node* piece = part.is_object() ? part.find("text") : nullptr;
    if (piece != nullptr && piece->is_string()) text += piece->text;
  }
  return text;
}

// A call as a permission rule names it: the tool, and the one argument that rules match on.
std::string call_name(const json::Node& tool_use) {
  const json::Node* name = tool_use.find("name");
  const std::string tool = name != nullptr && name->is_string() ? name->text : std::string("tool");
  const json::Node* input = tool_use.find("input");
  if (input != nullptr && input->is_object()) {
    for (const char* key : {"command", "file_path", "notebook_path", "path", "url", "pattern"}) {
      const json::Node* value = input->find(key);
      if (value != nullptr && value->is_string() && !value->text.empty()) return tool + "(" + value->text + ")";
    }
  }
  return tool;
}

// The call a denial names when its request is not in the transcript: "Permission to use Bash with
// command rm x has been denied." reads "Bash(rm x)", "Permission to read /a has been denied."
// reads "Read(/a)"; a denial that names no call is shown as its own words.
std::string name_from_denial(std::string_view text) {
  const bool read = text.starts_with(kReadOpen);
  if (text.starts_with(kToolError)) {
    text.remove_prefix(kToolError.size());
    return std::string(text.substr(0, text.find("</tool_use_error>")));
  }
  if (!read && !text.starts_with(kDeniedOpen)) return std::string(text);
  text.remove_prefix(read ? kReadOpen.size() : kDeniedOpen.size());
  text = text.substr(0, text.find(kDeniedClose));
  if (read) return "Read(" + std::string(text) + ")";
  const auto with = text.find(kWithCommand);
  if (with == std::string_view::npos) return std::string(text.substr(0, text.find(' ')));
  return std::string(text.substr(0, with)) + "(" + std::string(text.substr(with + kWithCommand.size())) + ")";
}

// The refusal's words as Claude Code writes them, for lines without its decision: a result is
// the tool's own output otherwise, and no tool's output starts so.
bool is_denial(std::string_view text) {
  if (text.starts_with(kToolError)) {
    text.remove_prefix(kToolError.size());
    return text.find("denied by your permission settings") != std::string_view::npos ||
           text.find("deny rule in your permission settings") != std::string_view::npos;
  }
  return (text.starts_with(kDeniedOpen) || text.starts_with(kReadOpen)) &&
         text.find(kDeniedClose) != std::string_view::npos;
}

// Claude Code's own mark on a result's line that its permission check refused the call, whatever
// the words: a decision to reject, or the kind of denial.
bool decided_refused(const json::Node& line) {
  const json::Node* decision = line.find("permissionDecision");
  const json::Node* verdict = decision != nullptr && decision->is_object() ? decision->find("decision") : nullptr;
  if (verdict != nullptr && verdict->is_string() && (verdict->text == "reject" || verdict->text == "deny")) {
    return true;
  }
  const json::Node* kind = line.find("toolDenialKind");
  return kind != nullptr && kind->is_string() && !kind->text.empty();
}

struct Reader {
  explicit Reader(std::string_view run_key) : key(run_key) {}

  std::string_view key;
  bool in_run = false;
  // A line too long to read came before the key was found: the run may have begun in it.
  bool unread_before_run = false;
  std::map<std::string, std::string, std::less<>> calls;  // tool_use id → its name
  Refusals refusals;

  void note_calls(const json::Node& content) {
    for (const auto& block : content.items) {
      const json::Node* type = block.is_object() ? block.find("type") : nullptr;
      const json::Node* id = block.is_object() ? block.find("id") : nullptr;
      if (type == nullptr || !type->is_string() || type->text != "tool_use") continue;
      if (id != nullptr && id->is_string()) calls.insert_or_assign(id->text, call_name(block));
    }
  }

  void note_denials(const json::Node& line, const json::Node& content) {
    const bool decided = decided_refused(line);
    for (const auto& block : content.items) {
      if (!block.is_object()) continue;
      const json::Node* type = block.find("type");
      const json::Node* error = block.find("is_error");
      const json::Node* result = block.find("content");
      if (type == nullptr || !type->is_string() || type->text != "tool_result" || result == nullptr) continue;
      if (error == nullptr || error->kind != json::Node::Kind::boolean || !error->boolean) continue;
      const std::string text = result_text(*result);
      if (!decided && !is_denial(text)) continue;
      ++refusals.count;
      if (refusals.first.size() >= kShownRefusals) continue;
      const json::Node* id = block.find("tool_use_id");
      const auto call = id != nullptr && id->is_string() ? calls.find(id->text) : calls.end();
      refusals.first.push_back(shown(call != calls.end() ? call->second : name_from_denial(text)));
    }
  }

  void too_long() {
    if (in_run) {
      refusals.uncounted = std::string(kLineTooLong);
    } else {
      unread_before_run = true;
    }
  }

  Scan line(std::string_view text) {
    if (!in_run) {
      in_run = text.find(key) != std::string_view::npos;
      return Scan::next;
    }
    // Most lines are neither a request nor an error: they are passed over unparsed.
    if (text.find("\"tool_use\"") == std::string_view::npos && text.find("\"is_error\"") == std::string_view::npos) {
      return Scan::next;
    }
    auto node = json::parse(text);
    if (!node || !node->is_object()) return Scan::next;
    const json::Node* message = node->find("message");
    const json::Node* content = message != nullptr && message->is_object() ? message->find("content") : nullptr;
    if (content == nullptr || !content->is_array()) return Scan::next;
    note_calls(*content);
    note_denials(*node, *content);
    return Scan::next;
  }
};

// An ended run's transcript is read whole, and the histories are read again every few seconds: a
// file unchanged since it was read (same inode, size and time) is not read again.
using FileSeen = std::tuple<std::string, std::string, ino_t, off_t, std::int64_t, std::int64_t>;
constexpr std::size_t kRemembered = 64;

std::optional<FileSeen> seen_as(const std::filesystem::path& transcript, std::string_view key) {
  struct stat info {};
  if (::stat(transcript.c_str(), &info) != 0) return std::nullopt;
  return FileSeen{transcript.string(), std::string(key), info.st_ino, info.st_size, info.st_mtim.tv_sec,
                  info.st_mtim.tv_nsec};
}

std::mutex remembered_lock;
std::map<FileSeen, Refusals>& remembered() {
  static std::map<FileSeen, Refusals> files;
  return files;
}

}  // namespace

Refusals refused_calls(const std::filesystem::path& transcript, std::string_view key) {
  if (key.empty()) return {};
  const auto seen = seen_as(transcript, key);
  if (seen) {
    const std::scoped_lock hold(remembered_lock);
    if (const auto found = remembered().find(*seen); found != remembered().end()) return found->second;
  }
  Reader reader(key);
  const auto end = scan_transcript(
      transcript, [&reader](std::string_view line) { return reader.line(line); }, [&reader] { reader.too_long(); });
  if (!end.opened || !end.read_whole) {
    reader.refusals.uncounted = std::string(kTranscriptUnread);
  } else if (!reader.in_run && reader.unread_before_run) {
    reader.refusals.uncounted = std::string(kLineTooLong);
  }
  // Remembered only when the file stood still while it was read.
  if (seen && seen == seen_as(transcript, key)) {
    const std::scoped_lock hold(remembered_lock);
    if (remembered().size() >= kRemembered) remembered().clear();
    remembered().insert_or_assign(*seen, reader.refusals);
  }
  return std::move(reader.refusals);
}

}  // namespace keldane::claude_dispatch::ledger
