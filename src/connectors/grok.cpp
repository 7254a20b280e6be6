#include "connectors/grok.hpp"

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <unordered_set>
#include <string>
#include <string_view>
#include <vector>

#include "connectors/connectors.hpp"
#include "connectors/loose_records.hpp"
#include "model/json/parse.hpp"
#include "model/json/read_error.hpp"
#include "platform/files.hpp"
#include "platform/unicode.hpp"

namespace keldane::connectors {
namespace {

namespace fs = std::filesystem;
using json::Node;

constexpr std::string_view kSourceLabel = "summary-v1";
constexpr auto kLockWindow = std::chrono::seconds(120);
// Summaries are a few hundred bytes; the caps only keep a runaway file out of memory, however its
// text is shaped.
constexpr std::size_t kMaxSummaryBytes = 16 * 1024 * 1024;

struct GrokInfo {
  std::optional<std::string> cwd;
  std::optional<std::string> branch;
  std::optional<std::string> worktree;
};

struct GrokSummary {
  std::optional<std::string> generated_title;
  std::optional<std::string> agent_name;
  std::optional<std::string> created_at;
  std::optional<std::string> updated_at;
  std::optional<std::string> last_active_at;
  std::optional<std::string> current_model_id;
  std::optional<GrokInfo> info;
};

Result<std::optional<GrokInfo>> read_info(const Node* node) {
  if (node == nullptr || node->is_null()) return std::nullopt;
  static constexpr std::array<std::string_view, 3> kKeys = {"cwd", "branch", "worktree"};
  auto fields = KELDANE_TRY(record_fields(*node, kKeys, 0));
  GrokInfo info;
  info.cwd = KELDANE_TRY(optional_text(fields[0], kKeys[0]));
  info.branch = KELDANE_TRY(optional_text(fields[1], kKeys[1]));
  info.worktree = KELDANE_TRY(optional_text(fields[2], kKeys[2]));
  return info;
}

Result<GrokSummary> read_summary(std::string_view text) {
  static constexpr std::array<std::string_view, 7> kKeys = {
      "generated_title", "agent_name", "created_at", "updated_at", "last_active_at", "current_model_id", "info"};
  const Node document = KELDANE_TRY(json::parse(text, json::kMaxRecordValues));
  auto fields = KELDANE_TRY(record_fields(document, kKeys, 1));
  GrokSummary summary;
  summary.generated_title = KELDANE_TRY(optional_text(fields[0], kKeys[0]));
  summary.agent_name = KELDANE_TRY(optional_text(fields[1], kKeys[1]));
  summary.created_at = KELDANE_TRY(optional_text(fields[2], kKeys[2]));
  summary.updated_at = KELDANE_TRY(optional_text(fields[3], kKeys[3]));
  summary.last_active_at = KELDANE_TRY(optional_text(fields[4], kKeys[4]));
  summary.current_model_id = KELDANE_TRY(optional_text(fields[5], kKeys[5]));
  summary.info = KELDANE_TRY(read_info(fields[6]));
  return summary;
}

Result<GrokSummary> read_summary_file(const fs::path& file) {
  auto text = platform::read_file_capped(file.string(), kMaxSummaryBytes);
  if (!text) return fail(text.error().message);
  return read_summary(*text);
}

model::Session to_session(std::string native_id, GrokSummary summary, bool live) {
  model::Session session;
  session.id = "grok:" + native_id;
  session.provider = model::Provider::grok;
  session.native_id = std::move(native_id);
  session.native_kind = model::NativeKind::interactive;
  // A blank generated title means no title; the agent name stands in only for a missing one.
  if (summary.generated_title) {
    session.title = safe_title(*summary.generated_title);
  } else if (summary.agent_name) {
    session.title = safe_title(*summary.agent_name);
  }
  if (summary.info) {
    if (summary.info->cwd && !summary.info->cwd->empty()) session.cwd = summary.info->cwd;
    session.branch = std::move(summary.info->branch);
    session.worktree = std::move(summary.info->worktree);
  }
  session.repository = repository_name(session.cwd);
  session.created_at = std::move(summary.created_at);
  session.updated_at = summary.last_active_at ? std::move(summary.last_active_at) : std::move(summary.updated_at);
  session.status = live ? model::SessionStatus::running : model::SessionStatus::idle;
  session.status_confidence = model::StatusConfidence::inferred;
  session.model = std::move(summary.current_model_id);
  session.capabilities = metadata_capabilities(true, true);
  session.capabilities.push_back(model::Capability::observe_live);
  session.source_version = std::string(kSourceLabel);
  if (live) session.signals.push_back(model::SessionSignal::write_lock_recent);
  return session;
}

}  // namespace

bool grok::lock_is_recent(const fs::path& lock_file, std::chrono::system_clock::time_point now) {
  std::error_code error;
  const auto modified = fs::last_write_time(lock_file, error);
  if (error) return false;
  const auto modified_at = std::chrono::file_clock::to_sys(modified);
  if (modified_at > now) return false;
  return now - modified_at <= kLockWindow;
}

model::ConnectorOutput grok::load(const SourceContext& context) {
  const auto provider = model::Provider::grok;
  const auto sessions_folder = home_path(context, {".grok", "sessions"});
  if (!sessions_folder) return unavailable(provider, std::string(kSourceLabel), "홈 폴더를 찾지 못했습니다.");
  std::error_code error;
  if (!fs::is_directory(*sessions_folder, error)) {
    return unavailable(provider, std::string(kSourceLabel), "Grok 세션 폴더를 찾지 못했습니다.");
  }

  model::ConnectorOutput output;
  output.provider = provider;
  output.installed = true;
  std::size_t passed_over = 0;
  std::string first_failure;
  const auto now = context.now();
  walk_regular_files(*sessions_folder, [&](const fs::path& file) {
    if (file.filename() != "summary.json") return;
    const fs::path folder = file.parent_path();
    std::string native_id = folder.filename().string();
    if (!platform::is_valid_utf8(native_id)) return;
    auto summary = read_summary_file(file);
    if (!summary) {
      if (passed_over++ == 0) first_failure = summary.error();
      return;
    }
    const bool live = lock_is_recent(folder / "updates.jsonl.lock", now) ||
                      lock_is_recent(folder / "summary.json.lock", now);
    output.sessions.push_back(to_session(std::move(native_id), *std::move(summary), live));
  });

  output.source_label = std::string(kSourceLabel);
  if (auto program = home_path(context, {".grok", "bin", "grok"}); program && regular_file_exists(*program)) {
    if (auto version = command_version(*program, {"--version"})) output.source_label = *std::move(version);
  }
  if (passed_over != 0) {
    output.message = "형식이 다른 세션 " + std::to_string(passed_over) + "개를 안전하게 건너뛰었습니다. (" +
                     first_failure + ")";
  }
  return output;
}

}  // namespace keldane::connectors
