#include "route_facts/local_facts.hpp"

#include <algorithm>
#include <system_error>
#include <vector>

#include "platform/unicode.hpp"

namespace keldane::dispatch {

namespace {

std::vector<std::string> normal_components(const std::filesystem::path& path) {
  std::vector<std::string> parts;
  for (const auto& part : path) {
    const auto& text = part.native();
    if (text.empty() || text == ".") continue;
    parts.push_back(text);
  }
  return parts;
}

}  // namespace

std::optional<std::filesystem::path> canonical_workspace(std::string_view workspace) {
  if (workspace.empty()) return std::nullopt;
  std::error_code error;
  auto root = std::filesystem::canonical(std::filesystem::path(workspace), error);
  if (error) return std::nullopt;
  return root;
}

bool has_git_entry(const std::filesystem::path& folder) {
  std::error_code error;
  const auto status = std::filesystem::status(folder / ".git", error);
  return !error && std::filesystem::exists(status);
}

bool same_components(const std::filesystem::path& left, const std::filesystem::path& right) {
  return normal_components(left) == normal_components(right);
}

bool lies_under(const std::filesystem::path& path, const std::filesystem::path& folder) {
  auto [folder_end, path_end] = std::ranges::mismatch(folder, path);
  return folder_end == folder.end();
}

std::string path_text(const std::filesystem::path& path) { return platform::clean_utf8(path.native()); }

bool time_budget_in_bounds(double hours) { return hours >= 1.0 && hours <= 16.0; }

model::DispatchPreflightState state_of(const std::vector<model::PreflightCheck>& checks) {
  const bool blocked = std::ranges::any_of(
      checks, [](const model::PreflightCheck& check) { return check.level == model::PreflightLevel::block; });
  return blocked ? model::DispatchPreflightState::blocked : model::DispatchPreflightState::ready_for_approval;
}

model::PreflightCheck not_checked_without_program(std::string_view key, std::string_view label) {
  return {std::string(key), model::PreflightLevel::info, std::string(label), "실행기가 없어 확인하지 않았습니다."};
}

}  // namespace keldane::dispatch
