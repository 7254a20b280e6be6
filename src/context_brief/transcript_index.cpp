// Finding each wanted session's transcript file in one tool's folder.
#include <algorithm>
#include <functional>
#include <system_error>
#include <vector>

#include "connectors/connectors.hpp"
#include "context_brief/context_brief.hpp"

namespace keldane::context_brief {

namespace fs = std::filesystem;

namespace {

bool has_jsonl_extension(const fs::path& file) { return file.extension() == ".jsonl"; }

// Subagent transcripts of Claude Code sit in a "subagents" folder below their parent's.
bool inside_subagents(const fs::path& relative) {
  return std::ranges::any_of(relative, [](const fs::path& part) { return part == "subagents"; });
}

std::optional<std::string> wanted_id(const std::set<std::string, std::less<>>& wanted, const std::string& candidate) {
  if (wanted.contains(candidate)) return candidate;
  return std::nullopt;
}

// A rollout's name carries its thread id among a date and a prefix. When it contains several
// wanted ids, the longest is the most specific (one id cannot contain a longer one).
std::optional<std::string> codex_id(const std::set<std::string, std::less<>>& wanted, const std::string& name) {
  std::optional<std::string> found;
  for (const std::string& id : wanted) {
    if (id.empty() || name.find(id) == std::string::npos) continue;
    if (!found || id.size() > found->size()) found = id;
  }
  return found;
}

std::optional<std::string> id_of(const fs::path& root, const fs::path& file, TranscriptLayout layout,
                                  const std::set<std::string, std::less<>>& wanted) {
  switch (layout) {
    case TranscriptLayout::codex:
      if (!has_jsonl_extension(file)) return std::nullopt;
      return codex_id(wanted, file.filename().string());
    case TranscriptLayout::claude_code: {
      if (!has_jsonl_extension(file)) return std::nullopt;
      auto id = wanted_id(wanted, file.stem().string());
      if (!id || inside_subagents(file.lexically_relative(root))) return std::nullopt;
      return id;
    }
    case TranscriptLayout::grok:
      if (file.filename() != "updates.jsonl") return std::nullopt;
      return wanted_id(wanted, file.parent_path().filename().string());
    case TranscriptLayout::openclaw:
      if (!has_jsonl_extension(file)) return std::nullopt;
      return wanted_id(wanted, file.stem().string());
  }
  return std::nullopt;
}

}  // namespace

TranscriptIndex index_transcripts(const fs::path& root, const std::set<std::string, std::less<>>& wanted,
                                  TranscriptLayout layout) {
  TranscriptIndex index;
  std::error_code error;
  if (wanted.empty() || !fs::is_directory(root, error)) return index;
  // The first file in path order (component by component) wins.
  connectors::walk_regular_files(root, [&](const fs::path& file) {
    auto id = id_of(root, file, layout, wanted);
    if (!id) return;
    auto [slot, added] = index.try_emplace(std::move(*id), file);
    if (!added && file < slot->second) slot->second = file;
  });
  return index;
}

}  // namespace keldane::context_brief
