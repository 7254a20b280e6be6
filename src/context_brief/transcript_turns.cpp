// Reading the user and final-answer turns out of the four transcript layouts. Only these texts
// are taken: reasoning, tool calls and results, instructions and every other event are passed over.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>

#include "context_brief/context_brief.hpp"
#include "context_brief/turn_readers.hpp"
#include "model/json/parse.hpp"
#include "platform/unicode.hpp"
#include "time_utils.hpp"

namespace keldane::context_brief {

namespace fs = std::filesystem;
using json::Node;
using model::ContextRole;

namespace {

constexpr std::size_t kReadBuffer = 8 * 1024;

// Calls `each` with every line of the file, without its line break. Transcripts can be large, so
// they are read piece by piece; a read error ends the file early.
Status for_each_line(const fs::path& path, const std::function<void(std::string_view)>& each) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return fail(std::strerror(errno));
  std::string pending;
  char buffer[kReadBuffer];
  while (true) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    std::string_view chunk(buffer, static_cast<std::size_t>(got));
    for (auto newline = chunk.find('\n'); newline != std::string_view::npos; newline = chunk.find('\n')) {
      pending.append(chunk.substr(0, newline));
      if (!pending.empty() && pending.back() == '\r') pending.pop_back();
      each(pending);
      pending.clear();
      chunk.remove_prefix(newline + 1);
    }
    pending.append(chunk);
  }
  ::close(fd);
  if (!pending.empty()) {
    if (pending.back() == '\r') pending.pop_back();
    each(pending);
  }
  return {};
}

const Node* member(const Node* node, std::string_view key) {
  if (node == nullptr || !node->is_object()) return nullptr;
  return node->find(key);
}

std::optional<std::string_view> text_member(const Node* node, std::string_view key) {
  const Node* value = member(node, key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return std::string_view(value->text);
}

bool text_is(const Node* node, std::string_view key, std::string_view expected) {
  auto text = text_member(node, key);
  return text && *text == expected;
}

std::optional<std::string> top_level_text_timestamp(const Node& event) {
  auto text = text_member(&event, "timestamp");
  if (!text) return std::nullopt;
  return std::string(*text);
}

// The trimmed texts of the array's items of the given `type`, empty ones dropped, one per line.
std::string join_text_items(const Node& items, std::string_view item_type, bool skip_codex_injected = false) {
  std::string joined;
  for (const Node& item : items.items) {
    if (!text_is(&item, "type", item_type)) continue;
    auto text = text_member(&item, "text");
    if (!text) continue;
    const std::string_view trimmed = platform::trim_white_space(*text);
    if (trimmed.empty()) continue;
    if (skip_codex_injected && is_codex_injected_text(trimmed)) continue;
    if (!joined.empty()) joined.push_back('\n');
    joined.append(trimmed);
  }
  return joined;
}

std::optional<ContextRole> role_named(std::optional<std::string_view> name) {
  if (name == "user") return ContextRole::user;
  if (name == "assistant") return ContextRole::assistant;
  return std::nullopt;
}

std::optional<ConversationTurn> codex_turn(const Node& event) {
  if (!text_is(&event, "type", "response_item")) return std::nullopt;
  const Node* payload = member(&event, "payload");
  if (!text_is(payload, "type", "message")) return std::nullopt;
  auto role = role_named(text_member(payload, "role"));
  const Node* content = member(payload, "content");
  if (!role || content == nullptr || !content->is_array()) return std::nullopt;
  const bool user = *role == ContextRole::user;
  // Codex files its own context blocks under the user's role; they are not the user's words.
  return ConversationTurn{*role, join_text_items(*content, user ? "input_text" : "output_text", user),
                          top_level_text_timestamp(event)};
}

std::optional<ConversationTurn> claude_turn(const Node& event) {
  auto role = role_named(text_member(&event, "type"));
  if (!role) return std::nullopt;
  const Node* content = member(member(&event, "message"), "content");
  std::string text;
  if (content != nullptr && content->is_array()) {
    text = join_text_items(*content, "text");
  } else if (content != nullptr && content->is_string() && *role == ContextRole::user) {
    text = platform::trim_white_space(content->text);
  }
  return ConversationTurn{*role, std::move(text), top_level_text_timestamp(event)};
}

// Every streamed chunk is a turn of its own.
std::optional<ConversationTurn> grok_turn(const Node& event) {
  const Node* update = member(member(&event, "params"), "update");
  auto kind = text_member(update, "sessionUpdate");
  std::optional<ContextRole> role;
  if (kind == "user_message_chunk") role = ContextRole::user;
  if (kind == "agent_message_chunk") role = ContextRole::assistant;
  if (!role) return std::nullopt;
  auto text = text_member(member(update, "content"), "text");
  return ConversationTurn{*role, text ? std::string(platform::trim_white_space(*text)) : std::string(),
                          event_timestamp(event)};
}

std::optional<ConversationTurn> openclaw_turn(const Node& event) {
  if (!text_is(&event, "type", "message")) return std::nullopt;
  const Node* message = member(&event, "message");
  auto role = role_named(text_member(message, "role"));
  const Node* content = member(message, "content");
  if (!role || content == nullptr || !content->is_array()) return std::nullopt;
  return ConversationTurn{*role, join_text_items(*content, "text"), event_timestamp(event)};
}

using TurnParser = std::optional<ConversationTurn> (*)(const Node&);

bool too_old(const std::optional<std::string>& timestamp, platform::WallTime cutoff) {
  if (!timestamp) return false;
  auto instant = platform::parse_rfc3339_instant(*timestamp);
  return instant && *instant < cutoff;
}

Result<std::vector<ConversationTurn>> read_transcript(const TranscriptIndex& index, const std::string& native_id,
                                                      std::string_view not_found, TurnParser parse,
                                                      platform::WallTime cutoff) {
  auto found = index.find(native_id);
  if (found == index.end()) return fail(std::string(not_found));
  std::vector<ConversationTurn> turns;
  auto read = for_each_line(found->second, [&](std::string_view line) {
    auto event = json::parse(line);
    if (!event) return;
    auto turn = parse(*event);
    if (!turn || turn->text.empty() || too_old(turn->timestamp, cutoff)) return;
    turns.push_back(std::move(*turn));
  });
  if (!read) return fail(std::move(read).error());
  return turns;
}

}  // namespace

bool is_codex_injected_text(std::string_view text) {
  text = platform::trim_white_space(text);
  if (text.starts_with("# AGENTS.md instructions for ")) return true;
  // "<environment_context>...</environment_context>", "<user_instructions>...", "<turn_aborted>...".
  if (!text.starts_with('<')) return false;
  const auto close = text.find('>');
  if (close == std::string_view::npos || close == 1) return false;
  const std::string_view name = text.substr(1, close - 1);
  for (char c : name) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                         c == '-';
    if (!allowed) return false;
  }
  const std::string end_tag = "</" + std::string(name) + ">";
  return text.size() >= close + 1 + end_tag.size() && text.ends_with(end_tag);
}

std::optional<std::string> event_timestamp(const Node& event) {
  const Node* value = member(&event, "timestamp");
  if (value == nullptr) return std::nullopt;
  if (value->is_string()) return value->text;
  std::int64_t millis = 0;
  if (value->kind == Node::Kind::integer) {
    if (!value->negative && value->unsigned_integer > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    const std::int64_t seconds = value->negative ? value->signed_integer
                                                 : static_cast<std::int64_t>(value->unsigned_integer);
    if (__builtin_mul_overflow(seconds, 1000, &millis)) return std::nullopt;
  } else if (value->kind == Node::Kind::floating) {
    const double scaled = std::trunc(value->number * 1000.0);
    // Beyond this the instant is far outside any calendar the text form can hold.
    if (!std::isfinite(scaled) || std::fabs(scaled) >= 9.0e18) return std::nullopt;
    millis = static_cast<std::int64_t>(scaled);
  } else {
    return std::nullopt;
  }
  return time_utils::unix_millis_to_rfc3339(millis);
}

Result<std::vector<ConversationTurn>> read_transcript_turns(const model::Session& session, platform::WallTime cutoff,
                                                            const TranscriptIndexes& indexes) {
  switch (session.provider) {
    case model::Provider::codex:
      return read_transcript(indexes.codex, session.native_id, "Codex transcript not found", codex_turn, cutoff);
    case model::Provider::claude:
      return read_transcript(indexes.claude, session.native_id, "Claude transcript not found", claude_turn, cutoff);
    case model::Provider::grok:
      return read_transcript(indexes.grok, session.native_id, "Grok transcript not found", grok_turn, cutoff);
    case model::Provider::openclaw:
      return read_transcript(indexes.openclaw, session.native_id, "OpenClaw transcript not found", openclaw_turn,
                             cutoff);
    default:
      return fail("no transcript file for this provider");
  }
}

}  // namespace keldane::context_brief
