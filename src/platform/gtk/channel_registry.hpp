#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

namespace keldane::platform::gtk {

// "__CHANNEL__:<digits>" to its number; nullopt for anything else (signs, spaces, leading
// zeros, overflow).
std::optional<std::uint64_t> parse_channel_id(std::string_view text);

// The stream channels the page has opened and not closed. Commands look channels up from
// worker threads, so every member takes the lock.
class ChannelRegistry {
 public:
  void open(const std::string& page, std::uint64_t number);
  void close(const std::string& page, std::uint64_t number);
  bool is_open(const std::string& page, std::uint64_t number) const;
  // A new document has replaced the page: its channels are gone.
  void clear();

 private:
  mutable std::mutex mutex_;
  std::set<std::pair<std::string, std::uint64_t>> open_;  // guarded by mutex_
};

}  // namespace keldane::platform::gtk
