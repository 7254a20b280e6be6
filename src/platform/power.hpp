#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

// Read-only views of the machine's power supplies, lid and disks. Each reading takes the root
// folder it reads, so tests can hand in a fixture tree.
namespace keldane::platform {

struct BatteryReading {
  std::string name;                    // the supply's folder name, such as "BAT0"
  std::optional<int> percent;          // `capacity`, 0 to 100
  std::optional<std::string> status;   // `status` as the kernel writes it: "Charging", "Discharging", ...
};

struct PowerReading {
  // Whether an outside supply (mains adapter, USB or wireless charger) is online; absent when
  // the machine reports none.
  std::optional<bool> external_online;
  // The machine's own batteries, in name order; a mouse's or headset's battery is not one.
  std::vector<BatteryReading> batteries;
};

enum class PowerSource { Mains, Battery, Unknown };

inline constexpr const char* kPowerSupplyRoot = "/sys/class/power_supply";
inline constexpr const char* kLidRoot = "/proc/acpi/button/lid";

PowerReading read_power(const std::filesystem::path& root = kPowerSupplyRoot);

// Mains when an outside supply is online; Battery when supplies are reported but none is
// online and there is a battery, or a battery says it is discharging; otherwise Unknown.
PowerSource power_source(const PowerReading& reading);

enum class LidState { Open, Closed, NotFound };

// The first lid (in name order) whose state file says "open" or "closed".
LidState read_lid_state(const std::filesystem::path& root = kLidRoot);

// Bytes free to unprivileged users on the file system holding the folder (symbolic links
// followed). Absent when the folder cannot be resolved or measured.
std::optional<std::uint64_t> free_disk_bytes(const std::filesystem::path& folder);

}  // namespace keldane::platform
