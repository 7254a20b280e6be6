#include "platform/folders.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <vector>

namespace keldane::platform {

namespace {

std::optional<std::filesystem::path> password_home() {
  long suggested = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  while (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == ERANGE && buffer.size() < (1u << 20)) {
    buffer.resize(buffer.size() * 2);
  }
  if (found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] == '\0') return std::nullopt;
  return std::filesystem::path(found->pw_dir);
}

}  // namespace

std::optional<std::filesystem::path> home_dir() {
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] != '\0') return std::filesystem::path(home);
  return password_home();
}

std::filesystem::path data_base_dir() {
  // The base directory specification says a relative XDG_DATA_HOME is to be ignored.
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg != nullptr && xdg[0] == '/') return std::filesystem::path(xdg);
  if (auto home = home_dir()) return *home / ".local" / "share";
  return ".";
}

std::filesystem::path app_data_dir() { return data_base_dir() / "keldane"; }
std::filesystem::path config_dir() { return app_data_dir(); }
std::filesystem::path chat_store_path() { return app_data_dir() / "operator-chat.sqlite3"; }
std::filesystem::path usage_cache_path() { return config_dir() / "usage-cache.json"; }
std::filesystem::path night_runs_dir() { return app_data_dir() / "night-runs"; }
std::filesystem::path night_plans_dir() { return app_data_dir() / "night-plans"; }
std::filesystem::path morning_reviews_dir() { return app_data_dir() / "morning-reviews"; }
std::filesystem::path web_data_dir() { return app_data_dir() / "webview"; }

Status create_private_dirs(const std::filesystem::path& dir) {
  if (dir.empty()) return {};
  std::filesystem::path partial;
  for (const auto& part : dir) {
    partial /= part;
    if (::mkdir(partial.c_str(), 0700) == 0) {
      // mkdir applies the umask; chmod makes sure no group or other bits remain and none are missing.
      if (::chmod(partial.c_str(), 0700) != 0) return fail(partial.string() + ": " + std::generic_category().message(errno));
      continue;
    }
    if (errno != EEXIST) return fail(partial.string() + ": " + std::generic_category().message(errno));
  }
  struct stat info {};
  if (::stat(dir.c_str(), &info) != 0) return fail(dir.string() + ": " + std::generic_category().message(errno));
  if (!S_ISDIR(info.st_mode)) return fail(dir.string() + ": " + std::generic_category().message(ENOTDIR));
  return {};
}

}  // namespace keldane::platform
