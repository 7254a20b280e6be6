#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "base/result.hpp"

// Where the application keeps its own files. Every call reads the environment afresh, so a
// process (or a test) that points HOME or XDG_DATA_HOME elsewhere is followed at once.
namespace keldane::platform {

// $HOME when set and not empty, else the password database's entry for this user.
std::optional<std::filesystem::path> home_dir();

// $XDG_DATA_HOME when it is an absolute path, else <home>/.local/share, else ".".
std::filesystem::path data_base_dir();

// <data>/keldane: the one folder for the chat store, the usage cache and the ledgers.
inline constexpr std::string_view kAppFolderName = "keldane";
std::filesystem::path app_data_dir();

// The usage cache's configuration folder is the application-data folder itself.
std::filesystem::path config_dir();

std::filesystem::path chat_store_path();   // operator-chat.sqlite3
std::filesystem::path usage_cache_path();  // usage-cache.json
std::filesystem::path night_runs_dir();
std::filesystem::path night_plans_dir();
std::filesystem::path morning_reviews_dir();
// The web view's persistent storage (local storage survives restarts).
std::filesystem::path web_data_dir();

// Creates the folder and any missing parents; the folders created here get mode 0700.
// Folders that already exist keep their mode.
Status create_private_dirs(const std::filesystem::path& dir);

}  // namespace keldane::platform
