#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <span>

#include "model/host_readiness.hpp"
#include "model/run_draft.hpp"
#include "platform/power.hpp"
#include "platform/time_text.hpp"

// Whether this computer is fit to work unattended until morning: mains power, a sleep inhibitor the
// coordinator can hold, a lid that could still put it to sleep, free disk space where the runs
// work. Read-only; changes no setting.
namespace keldane::host_readiness {

// Below this much free space in a workspace the disk check warns.
inline constexpr double kMinimumFreeGib = 5.0;

// Free space in GiB on the file system holding the folder (its canonical path); absent when it
// cannot be measured.
std::optional<double> disk_check(const std::filesystem::path& folder);

// Where the checks look; tests hand in fixture trees and fakes.
struct HostProbes {
  std::filesystem::path power_supply_root = platform::kPowerSupplyRoot;
  std::filesystem::path lid_root = platform::kLidRoot;
  // Whether a logind idle and sleep inhibitor lock can be had right now.
  std::function<bool()> sleep_inhibitor_available = [] { return false; };
  std::function<std::optional<double>(const std::filesystem::path&)> free_gib = disk_check;

  // The machine's own trees, logind, and statvfs.
  static HostProbes system();
};

// The four checks, in the order power, idle_sleep, lid, disk. Only the drafts' workspaces are
// read. Never fails.
model::HostReadiness inspect(std::span<const model::NightRunDraft> drafts, platform::WallTime now,
                             const HostProbes& probes);
model::HostReadiness inspect(std::span<const model::NightRunDraft> drafts, platform::WallTime now);

}  // namespace keldane::host_readiness
