#include "platform/newest_files.hpp"

#include <algorithm>
#include <system_error>

namespace keldane::platform {

std::optional<std::vector<std::filesystem::path>> newest_files(const std::filesystem::path& folder,
                                                               std::string_view extension,
                                                               std::uint64_t max_bytes) {
  std::vector<std::filesystem::path> none;
  std::error_code error;
  if (!std::filesystem::is_directory(folder, error) || error) return none;
  std::filesystem::directory_iterator entries(folder, error);
  if (error) return std::nullopt;

  struct Candidate {
    std::optional<std::filesystem::file_time_type> modified;
    std::filesystem::path path;
  };
  std::vector<Candidate> candidates;
  for (auto it = entries; it != std::filesystem::directory_iterator(); it.increment(error)) {
    if (error) break;
    const auto& path = it->path();
    std::error_code entry_error;
    const auto status = it->symlink_status(entry_error);
    if (entry_error || !std::filesystem::is_regular_file(status) || path.extension() != extension) continue;
    const auto size = it->file_size(entry_error);
    if (entry_error || size > max_bytes) continue;
    Candidate candidate{std::nullopt, path};
    const auto modified = it->last_write_time(entry_error);
    if (!entry_error) candidate.modified = modified;
    candidates.push_back(std::move(candidate));
  }
  std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    if (a.modified && b.modified) return *a.modified > *b.modified;
    return a.modified.has_value() && !b.modified.has_value();
  });
  std::vector<std::filesystem::path> paths;
  paths.reserve(candidates.size());
  for (auto& candidate : candidates) paths.push_back(std::move(candidate.path));
  return paths;
}

}  // namespace keldane::platform
