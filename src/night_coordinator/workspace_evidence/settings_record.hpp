#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "model/json/fields.hpp"
#include "night_coordinator/workspace_evidence/snapshot.hpp"

// What Git settings a working copy held when an item's baseline last found them as the user left
// them, so that a change a run made is named before any later Git runs over it, whichever item
// comes next and whether its workspace is this working copy, one inside it or one around it. The
// record stands until the user reviews a morning item of that working copy. One file per working
// copy, replaced whole.
namespace keldane::night_coordinator::workspace_evidence {

struct SettingsRecord {
  std::uint32_t version = 1;
  std::string root;  // the working copy's top, as its snapshots show it
  // The files its Git reads as settings and those of the repositories inside it.
  std::vector<GitSettingsFileSnapshot> files;

  bool operator==(const SettingsRecord&) const = default;
};

// <data>/keldane/git-settings
std::filesystem::path settings_records_dir();

// How a settings file is fingerprinted in snapshots and records.
std::string settings_fingerprint(const std::filesystem::path& file);

// The settings files of the Git folders of the repositories inside `root`, fingerprinted.
std::vector<GitSettingsFileSnapshot> nested_settings(const std::filesystem::path& root);

// The first recorded file, for the working copy at `root` or one inside or around it, whose content
// is no longer what the record holds: absent when there is none. Only files `root`'s Git could read
// count: `reads` (its own settings files) and whatever lies inside `root`.
Result<std::optional<std::string>> changed_since_record(const std::filesystem::path& folder, const std::string& root,
                                                        const std::vector<GitSettingsFileSnapshot>& reads);

// Adds to `root`'s record the files it does not hold yet; a recorded fingerprint is never replaced.
Status record_settings(const std::filesystem::path& folder, const std::string& root,
                       const std::vector<GitSettingsFileSnapshot>& files);

// At a baseline, before any Git: fails, naming the file, when a recorded settings file changed since
// an earlier item found it, or when the record cannot be read or kept; otherwise records what is
// new. `settings` are the working copy's own, as read_git_settings found them.
Status check_settings_record(const std::filesystem::path& top, const std::string& root,
                             const std::vector<GitSettingsFileSnapshot>& settings);

// The user's step: the settings of `root` and of everything inside it are taken as they now are.
Status accept_settings(const std::filesystem::path& folder, const std::string& root);

}  // namespace keldane::night_coordinator::workspace_evidence

namespace keldane {

template <>
struct json::Fields<night_coordinator::workspace_evidence::SettingsRecord> {
  using R = night_coordinator::workspace_evidence::SettingsRecord;
  static constexpr std::string_view name = "SettingsRecord";
  static constexpr auto list = json::fields(json::field("version", &R::version), json::field("root", &R::root),
                                            json::field("files", &R::files));
};

}  // namespace keldane
