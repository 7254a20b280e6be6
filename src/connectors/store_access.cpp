#include "connectors/store_access.hpp"

#include <sqlite3.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "connectors/sqlite_copy.hpp"
#include "connectors/store_layout.hpp"

namespace keldane::connectors {

namespace {

// A writer that keeps its log index in memory rewrites its files many times a second; between
// its commits there is time for a copy.
constexpr int kCopyAttempts = 5;
constexpr auto kCopyRetryPause = std::chrono::milliseconds(20);
constexpr std::string_view kChangedWhileCopied = "저장소가 복사하는 동안 계속 바뀌어 온전한 사본을 만들지 못했습니다.";

// One tool store, known by the identity of its main file however its path is spelled.
struct StoreEntry {
  // Held while the layout is decided and a copy made. Both open and close the store's files, which
  // would drop the locks of a connection of this process open in place on it; so neither runs while
  // one is open, and such a connection is opened only under this lock.
  std::mutex opening;
  std::atomic<int> in_place{0};
  // Guarded by Registry::mutex.
  std::weak_ptr<const PrivateCopy> latest;
  std::shared_ptr<const PrivateCopy> kept;
};

struct Registry {
  std::mutex mutex;
  int scopes = 0;
  std::map<std::pair<dev_t, ino_t>, std::shared_ptr<StoreEntry>> stores;
};

// Never destroyed: connections may still close while the process exits.
Registry& registry() {
  static auto* instance = new Registry;
  return *instance;
}

std::shared_ptr<StoreEntry> entry_for(const struct stat& info) {
  Registry& stores = registry();
  std::lock_guard lock(stores.mutex);
  auto& entry = stores.stores[{info.st_dev, info.st_ino}];
  if (!entry) entry = std::make_shared<StoreEntry>();
  return entry;
}

std::shared_ptr<const void> in_place_hold(const std::shared_ptr<StoreEntry>& entry) {
  ++entry->in_place;
  return std::shared_ptr<const void>(nullptr, [entry](const void*) { --entry->in_place; });
}

// The copy an earlier open made while the source is unchanged, else a new one; null when the
// source changed while it was copied.
// REQUIRES: entry.opening held.
Result<std::shared_ptr<const PrivateCopy>> shared_copy(StoreEntry& entry, const std::filesystem::path& database) {
  Registry& stores = registry();
  std::shared_ptr<const PrivateCopy> copy;
  {
    std::lock_guard lock(stores.mutex);
    copy = entry.latest.lock();
  }
  if (copy) {
    auto now = stamp_source(database);
    std::error_code error;
    if (now && *now == copy->source() && std::filesystem::is_regular_file(copy->database(), error)) {
      copy->mark_in_use();
    } else {
      copy.reset();
    }
  }
  if (!copy) {
    auto made = KELDANE_TRY(copy_store_privately(database));
    if (!made) return nullptr;
    copy = std::move(made);
  }
  std::shared_ptr<const PrivateCopy> replaced;  // removed once the lock is let go, unless still read
  {
    std::lock_guard lock(stores.mutex);
    entry.latest = copy;
    if (stores.scopes > 0) replaced = std::exchange(entry.kept, copy);
  }
  return copy;
}

// Debian's SQLite reads any name that begins with "file:" as a URI; a path never is one.
std::string plain_name(const std::filesystem::path& path) {
  std::string name = path.string();
  if (name.starts_with("file:")) name = "./" + name;
  return name;
}

// file: URI of the path with immutable=1, which makes SQLite open nothing but the main file.
std::string immutable_uri(const std::filesystem::path& path) {
  std::error_code error;
  std::filesystem::path absolute = std::filesystem::absolute(path, error);
  if (error) absolute = path;
  constexpr char kHex[] = "0123456789ABCDEF";
  std::string uri = "file://";
  for (unsigned char c : absolute.string()) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       std::string_view("/-._~").find(static_cast<char>(c)) != std::string_view::npos;
    if (plain) {
      uri.push_back(static_cast<char>(c));
    } else {
      uri.push_back('%');
      uri.push_back(kHex[c >> 4]);
      uri.push_back(kHex[c & 0xF]);
    }
  }
  return uri + "?immutable=1";
}

}  // namespace

StoreReadScope::StoreReadScope() {
  Registry& stores = registry();
  std::lock_guard lock(stores.mutex);
  ++stores.scopes;
}

StoreReadScope::~StoreReadScope() {
  Registry& stores = registry();
  std::lock_guard lock(stores.mutex);
  if (--stores.scopes > 0) return;
  for (auto& [identity, entry] : stores.stores) entry->kept.reset();
}

Result<StoreAccess> prepare_store_access(const std::filesystem::path& database, int read_only_flags) {
  struct stat info {};
  // A store that cannot be looked at is left to SQLite's read-only open, which creates nothing and
  // says why.
  if (::stat(database.c_str(), &info) != 0) return StoreAccess{plain_name(database), read_only_flags, nullptr};
  const auto entry = entry_for(info);
  for (int attempt = 1;; ++attempt) {
    {
      std::lock_guard lock(entry->opening);
      // A connection of this process open in place holds the index itself.
      const StoreLayout layout = entry->in_place > 0 ? StoreLayout::InPlace : store_layout(database);
      switch (layout) {
        case StoreLayout::InPlace:
          return StoreAccess{plain_name(database), read_only_flags, in_place_hold(entry)};
        case StoreLayout::Immutable:
          return StoreAccess{immutable_uri(database), read_only_flags | SQLITE_OPEN_URI, nullptr};
        case StoreLayout::PrivateCopy:
          if (auto copy = KELDANE_TRY(shared_copy(*entry, database))) {
            std::string name = plain_name(copy->database());
            return StoreAccess{std::move(name), read_only_flags, std::move(copy)};
          }
          break;
      }
    }
    if (attempt == kCopyAttempts) return fail(std::string(kChangedWhileCopied));
    std::this_thread::sleep_for(kCopyRetryPause * attempt);
  }
}

}  // namespace keldane::connectors
