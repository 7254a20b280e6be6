#pragma once

// Whether this application already holds a run receipt for a Claude contract. The receipts
// themselves are written by the night worker; the preflight only asks whether one exists.

#include <filesystem>
#include <string_view>

namespace keldane::claude_dispatch::ledger {

// 11 to 128 bytes, "kdl-claude-" first, then (after every repetition of that prefix) only
// hexadecimal digits. A key that breaks the rule never reaches the file system.
bool is_valid_receipt_key(std::string_view key);

// <data>/keldane/night-runs/claude
std::filesystem::path receipt_root();

// A regular file (a link to one counts) named after the key; false on every failure.
bool receipt_exists(std::string_view key);
bool receipt_exists_at(const std::filesystem::path& folder, std::string_view key);

}  // namespace keldane::claude_dispatch::ledger
