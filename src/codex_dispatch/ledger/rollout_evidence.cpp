#include "codex_dispatch/ledger/rollout_evidence.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <map>

#include "codex_dispatch/ledger/thread_index.hpp"
#include "model/json/json.hpp"
#include "platform/line_reader.hpp"
#include "platform/process_fd.hpp"
#include "platform/unicode.hpp"

namespace keldane::codex_dispatch::ledger {

namespace {

constexpr std::uint64_t kMaxRolloutBytes = 256ull * 1024 * 1024;
constexpr std::size_t kPrefixChunk = 64 * 1024;
constexpr std::size_t kLineChunk = 8192;
// A line of this many bytes with its newline is still read whole.
constexpr std::size_t kMaxLineWithNewline = 2 * 1024 * 1024;
constexpr std::size_t kTextLimit = 1200;
constexpr std::size_t kContractLimit = 12000;
constexpr std::size_t kNoteLimit = 400;
constexpr std::size_t kTitleLimit = 240;

const json::Node* at(const json::Node& node, std::initializer_list<std::string_view> path) {
  const json::Node* current = &node;
  for (auto key : path) {
    if (!current->is_object()) return nullptr;
    current = current->find(key);
    if (current == nullptr) return nullptr;
  }
  return current;
}

std::optional<std::string> string_at(const json::Node& node, std::initializer_list<std::string_view> path) {
  const json::Node* found = at(node, path);
  if (found == nullptr || !found->is_string()) return std::nullopt;
  return found->text;
}

bool is_night_key(const std::optional<std::string>& client_id) {
  return client_id && client_id->size() >= kNightKeyPrefix.size() && client_id->starts_with(kNightKeyPrefix);
}

std::optional<std::string> note_of(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return platform::cut_code_points(*text, kNoteLimit);
}

// The text parts of a UserMessage or AgentMessage item, one per line.
std::optional<std::string> item_text(const json::Node& item) {
  const json::Node* content = item.find("content");
  if (content == nullptr || !content->is_array()) return std::nullopt;
  std::string text;
  bool any = false;
  for (const auto& part : content->items) {
    auto piece = string_at(part, {"text"});
    if (!piece) continue;
    if (any) text += "\n";
    text += *piece;
    any = true;
  }
  if (!any) return std::nullopt;
  return text;
}

class MarkerScan {
 public:
  void line(const json::Node& value) {
    const auto ts = string_at(value, {"timestamp"});
    if (string_at(value, {"type"}) == "turn_context") current_turn_ = string_at(value, {"payload", "turn_id"});
    const auto pt = string_at(value, {"payload", "type"});
    if (pt == "task_started") {
      current_turn_ = string_at(value, {"payload", "turn_id"});
      if (!current_turn_) return;
      for (auto index = markers_.size(); index-- > 0;) {
        if (markers_[index].turn_id) continue;
        markers_[index].turn_id = current_turn_;
        by_turn_[*current_turn_] = index;
        break;
      }
      return;
    }
    if (pt == "user_message") {
      auto client_id = string_at(value, {"payload", "client_id"});
      if (is_night_key(client_id)) {
        submit(std::move(*client_id), current_turn_, ts, string_at(value, {"payload", "message"}));
        return;
      }
    }
    // Codex 0.172 records the client id only on the completed UserMessage item.
    if (pt == "item_completed" && string_at(value, {"payload", "item", "type"}) == "UserMessage") {
      auto client_id = string_at(value, {"payload", "item", "client_id"});
      if (is_night_key(client_id)) {
        auto turn = string_at(value, {"payload", "turn_id"});
        submit(std::move(*client_id), turn ? turn : current_turn_, ts, item_text(*at(value, {"payload", "item"})));
        return;
      }
    }
    // ... and its agent messages as completed AgentMessage items.
    if (pt == "item_completed" && string_at(value, {"payload", "item", "type"}) == "AgentMessage") {
      const auto turn = string_at(value, {"payload", "turn_id"});
      record_agent_message(turn ? turn : current_turn_, ts, item_text(*at(value, {"payload", "item"})));
      return;
    }
    const auto turn = [&] {
      auto own = string_at(value, {"payload", "turn_id"});
      return own ? own : current_turn_;
    }();
    if (!turn || !pt) return;
    const auto found = by_turn_.find(*turn);
    if (found == by_turn_.end()) return;
    RunMarker& marker = markers_[found->second];
    if (*pt == "agent_message") {
      record_agent_message(turn, ts, string_at(value, {"payload", "message"}));
    } else if (*pt == "task_complete") {
      marker.status = "completed";
      marker.completed_at = ts;
      marker.events.push_back({"completed", ts, std::nullopt});
    } else if (*pt == "task_failed" || *pt == "turn_aborted") {
      marker.status = "failed";
      marker.completed_at = ts;
      marker.error = bounded_text(string_at(value, {"payload", "message"}));
      marker.events.push_back({*pt, ts, note_of(marker.error)});
    }
  }

  std::vector<RunMarker> take() { return std::move(markers_); }

 private:
  void record_agent_message(const std::optional<std::string>& turn, const std::optional<std::string>& ts,
                            const std::optional<std::string>& message) {
    if (!turn) return;
    const auto found = by_turn_.find(*turn);
    if (found == by_turn_.end()) return;
    RunMarker& marker = markers_[found->second];
    marker.final_message = bounded_text(message);
    marker.events.push_back({"agent_message", ts, note_of(marker.final_message)});
  }

  void submit(std::string client_id, std::optional<std::string> turn, std::optional<std::string> ts,
              std::optional<std::string> message) {
    // Both forms of one submission name the same turn: the second adds nothing.
    if (!markers_.empty() && markers_.back().client_id == client_id && markers_.back().turn_id == turn) return;
    RunMarker marker;
    marker.client_id = std::move(client_id);
    marker.turn_id = turn;
    marker.status = "inProgress";
    marker.submitted_at = ts;
    if (message) marker.contract = bounded_verbatim(*message);
    marker.events.push_back({"submitted", ts, "Night Contract가 provider turn에 기록됨"});
    markers_.push_back(std::move(marker));
    if (turn) by_turn_[*turn] = markers_.size() - 1;
  }

  std::vector<RunMarker> markers_;
  std::optional<std::string> current_turn_;
  std::map<std::string, std::size_t, std::less<>> by_turn_;
};

bool inside(const std::filesystem::path& path, const std::filesystem::path& root) {
  auto part = path.begin();
  for (const auto& component : root) {
    if (component.empty()) continue;
    if (part == path.end() || *part != component) return false;
    ++part;
  }
  return true;
}

Status read_lines(int fd, MarkerScan& scan) {
  platform::LineSplitter lines(kMaxLineWithNewline);
  std::array<char, kLineChunk> chunk{};
  auto take = [&](const platform::Line& line, bool ended_by_newline) -> Status {
    const std::size_t limit = ended_by_newline ? kMaxLineWithNewline - 1 : kMaxLineWithNewline;
    if (line.truncated || line.text.size() > limit) return {};  // over-long: skipped unread
    if (!platform::is_valid_utf8(line.text)) return fail("rollout 행을 읽지 못했습니다.");
    auto value = json::parse(line.text);
    if (value) scan.line(*value);
    return {};
  };
  while (true) {
    const ssize_t got = ::read(fd, chunk.data(), chunk.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail("rollout 행을 읽지 못했습니다.");
    }
    if (got == 0) break;
    for (const auto& line : lines.feed(std::string_view(chunk.data(), static_cast<std::size_t>(got)))) {
      KELDANE_TRY_STATUS(take(line, true));
    }
  }
  if (auto last = lines.finish()) KELDANE_TRY_STATUS(take(*last, false));
  return {};
}

}  // namespace

Result<bool> contains_marker_prefix(const std::filesystem::path& rollout) {
  platform::UniqueFd fd(::open(rollout.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!fd.valid()) return fail("rollout을 읽기 전용으로 열지 못했습니다.");
  std::vector<char> chunk(kPrefixChunk);
  std::size_t matched = 0;
  while (true) {
    const ssize_t got = ::read(fd.get(), chunk.data(), chunk.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail("rollout 식별자를 검색하지 못했습니다.");
    }
    if (got == 0) return false;
    for (ssize_t i = 0; i < got; ++i) {
      const char byte = chunk[static_cast<std::size_t>(i)];
      // The first byte occurs nowhere else in the prefix, so a mismatch restarts at 0 or 1.
      if (byte == kNightKeyPrefix[matched]) {
        if (++matched == kNightKeyPrefix.size()) return true;
      } else {
        matched = byte == kNightKeyPrefix[0] ? 1 : 0;
      }
    }
  }
}

Result<std::vector<RunMarker>> scan_with_root(const std::filesystem::path& rollout, const std::filesystem::path& root) {
  std::error_code error;
  const auto path = std::filesystem::canonical(rollout, error);
  if (error) return fail("rollout 경로를 열 수 없습니다.");
  const auto sessions = std::filesystem::canonical(root, error);
  if (error) return fail("Codex sessions 경계를 확인할 수 없습니다.");
  if (!inside(path, sessions) || !std::filesystem::is_regular_file(path, error)) {
    return fail("provider sessions 경계 밖의 rollout은 읽지 않습니다.");
  }
  const auto size = std::filesystem::file_size(path, error);
  if (error) return fail("rollout 크기를 확인할 수 없습니다.");
  if (size > kMaxRolloutBytes) return fail("rollout이 256MB를 넘어 읽지 않았습니다.");
  if (!KELDANE_TRY(contains_marker_prefix(path))) return std::vector<RunMarker>();
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!fd.valid()) return fail("rollout을 읽기 전용으로 열지 못했습니다.");
  MarkerScan scan;
  KELDANE_TRY_STATUS(read_lines(fd.get(), scan));
  return scan.take();
}

Result<std::vector<RunMarker>> scan(const std::filesystem::path& rollout) {
  return scan_with_root(rollout, KELDANE_TRY(codex_home()) / "sessions");
}

Result<std::optional<RunMarker>> find_marker(const std::filesystem::path& rollout, std::string_view key) {
  return find_marker_with_root(rollout, KELDANE_TRY(codex_home()) / "sessions", key);
}

Result<std::optional<RunMarker>> find_marker_with_root(const std::filesystem::path& rollout,
                                                       const std::filesystem::path& root, std::string_view key) {
  auto markers = KELDANE_TRY(scan_with_root(rollout, root));
  const auto found = std::ranges::find(markers, key, &RunMarker::client_id);
  if (found == markers.end()) return std::optional<RunMarker>();
  return std::optional<RunMarker>(std::move(*found));
}

std::optional<std::string> bounded_text(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto collapsed = platform::collapse_white_space(*text);
  if (collapsed.empty()) return std::nullopt;
  return platform::cut_code_points(collapsed, kTextLimit);
}

std::optional<std::string> bounded_verbatim(std::string_view text) {
  const auto trimmed = platform::trim_white_space(text);
  if (trimmed.empty()) return std::nullopt;
  return platform::cut_code_points(trimmed, kContractLimit);
}

std::optional<std::string> night_goal_title(std::string_view text) {
  bool after_heading = false;
  while (true) {
    const auto newline = text.find('\n');
    std::string_view line = text.substr(0, newline);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = platform::trim_white_space(line);
    if (!line.empty()) {
      std::string lowered(line);
      std::ranges::transform(lowered, lowered.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; });
      if (after_heading || lowered != "overnight goal") return platform::cut_code_points(line, kTitleLimit);
      after_heading = true;
    }
    if (newline == std::string_view::npos) return std::nullopt;
    text.remove_prefix(newline + 1);
  }
}

}  // namespace keldane::codex_dispatch::ledger
