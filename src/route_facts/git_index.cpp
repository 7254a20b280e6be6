#include "route_facts/git_index.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>

namespace keldane::route_facts {

namespace {

constexpr std::uint32_t kGitlinkMode = 0160000;
constexpr std::uint32_t kRegularMode = 0100000;
constexpr std::uint32_t kLinkMode = 0120000;

// How often a long read looks at the clock: often enough to stop within moments of the budget.
constexpr std::uint32_t kEntriesPerTimeCheck = 1024;

// Reads an index with hashes of `hash` bytes. Everything must line up to the last byte, so the
// wrong hash size fails rather than reading garbage.
class IndexReader {
 public:
  IndexReader(std::string_view bytes, std::size_t hash, WalkBudget* budget)
      : bytes_(bytes), hash_(hash), budget_(budget) {}

  // The paths of the entries whose mode `keep` takes, in the index's order.
  Result<std::vector<std::string>> paths(bool (*keep)(std::uint32_t mode)) {
    if (bytes_.size() < 12 + hash_ || bytes_.substr(0, 4) != "DIRC") return fail("no index header");
    const auto version = u32(4);
    const auto count = u32(8);
    if (version < 2 || version > 4) return fail("unknown index version");
    std::size_t at = 12;
    const std::size_t end = bytes_.size() - hash_;
    const std::size_t kept_bound =
        std::min(kMaxIndexPathsBytes, std::max<std::size_t>(bytes_.size(), 1) * kIndexPathsPerIndexByte);
    std::size_t kept_bytes = 0;
    // The path before, rebuilt in place: each entry costs only the bytes it adds.
    std::string path;
    path.reserve(kMaxIndexPathBytes + 1);
    std::vector<std::string> links;
    for (std::uint32_t i = 0; i < count; ++i) {
      if (budget_ && i % kEntriesPerTimeCheck == kEntriesPerTimeCheck - 1 && !budget_->still_in_time()) {
        return fail(std::string(kIndexOutOfTime));
      }
      const std::size_t start = at;
      const std::size_t fixed = 40 + hash_ + 2;
      if (end - at < fixed) return fail("entry cut short");
      const auto mode = u32(at + 24);
      const auto flags = u16(at + 40 + hash_);
      at += fixed;
      if ((flags & 0x4000) != 0) {
        if (version < 3 || end - at < 2) return fail("extended flags");
        at += 2;
      }
      if (version == 4) {
        auto strip = varint(at, end);
        if (!strip || *strip > path.size()) return fail("path prefix");
        path.resize(path.size() - *strip);
      } else {
        path.clear();
      }
      const auto nul = bytes_.find('\0', at);
      if (nul == std::string_view::npos || nul >= end) return fail("path without end");
      if (nul - at > kMaxIndexPathBytes - path.size()) return fail("path too long");
      path.append(bytes_.substr(at, nul - at));
      // Git takes the name's length from the flags, up to 0xFFF for any longer one; a name that
      // says otherwise would read differently to Git.
      const std::size_t named = flags & 0x0FFF;
      if (named < 0x0FFF ? path.size() != named : path.size() < named) return fail("path length");
      at = nul + 1;
      if (version != 4) {
        // Padded with NULs to a multiple of eight from the entry's start; the NUL ending the path
        // is the first of them.
        const std::size_t padded = start + ((nul - start + 8) & ~std::size_t{7});
        if (padded > end || bytes_.substr(at, padded - at).find_first_not_of('\0') != std::string_view::npos) {
          return fail("entry padding");
        }
        at = padded;
      }
      if (keep(mode)) {
        kept_bytes += path.size();
        if (kept_bytes > kept_bound) return fail(std::string(kIndexTooLarge));
        links.push_back(path);
      }
    }
    // The extensions, each a signature and a size; a split index keeps its entries elsewhere too.
    while (at < end) {
      if (end - at < 8) return fail("extension cut short");
      const auto size = u32(at + 4);
      if (end - at - 8 < size) return fail("extension cut short");
      if (bytes_.substr(at, 4) == "link") {
        if (size < hash_) return fail("split index link");
        shared_index_ = bytes_.substr(at + 8, hash_);
      }
      at += 8 + std::size_t{size};
    }
    if (at != end) return fail("index end");
    return links;
  }

  // The name of the shared index a split index names, in hex; empty without one.
  std::string shared_index_hex() const {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    for (const unsigned char c : shared_index_) {
      hex.push_back(kHex[c >> 4]);
      hex.push_back(kHex[c & 15]);
    }
    return hex;
  }

 private:
  std::uint32_t u32(std::size_t at) const {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i) value = (value << 8) | static_cast<unsigned char>(bytes_[at + i]);
    return value;
  }
  std::uint16_t u16(std::size_t at) const {
    return static_cast<std::uint16_t>((static_cast<unsigned char>(bytes_[at]) << 8) |
                                      static_cast<unsigned char>(bytes_[at + 1]));
  }
  // Git's offset varint: each continuation adds one before the shift.
  std::optional<std::size_t> varint(std::size_t& at, std::size_t end) const {
    std::size_t value = 0;
    for (int i = 0; i < 9 && at < end; ++i) {
      const auto c = static_cast<unsigned char>(bytes_[at++]);
      value = (i == 0 ? 0 : (value + 1) << 7) | (c & 127);
      if ((c & 128) == 0) return value;
    }
    return std::nullopt;
  }

  std::string_view bytes_;
  std::size_t hash_;
  WalkBudget* budget_;
  std::string_view shared_index_;
};

// SHA-1 or SHA-256 names, whichever reads the whole index. A read stopped by a bound is not tried
// again with the other size.
Result<IndexPaths> read_index_paths(std::string_view index, WalkBudget* budget, bool (*keep)(std::uint32_t mode)) {
  for (const std::size_t hash : {20, 32}) {
    IndexReader reader(index, hash, budget);
    auto paths = reader.paths(keep);
    if (!paths) {
      if (paths.error() == kIndexTooLarge || paths.error() == kIndexOutOfTime) return fail(std::move(paths).error());
      continue;
    }
    return IndexPaths{std::move(*paths), reader.shared_index_hex()};
  }
  return fail(std::string(kIndexDamaged));
}

}  // namespace

Result<IndexPaths> read_index_gitlinks(std::string_view index, WalkBudget* budget) {
  return read_index_paths(index, budget, [](std::uint32_t mode) { return (mode & 0170000) == kGitlinkMode; });
}

Result<IndexPaths> read_index_files(std::string_view index, WalkBudget* budget) {
  return read_index_paths(index, budget, [](std::uint32_t mode) {
    return (mode & 0170000) == kRegularMode || (mode & 0170000) == kLinkMode;
  });
}

Result<std::vector<std::string>> index_gitlinks(std::string_view index) {
  auto read = read_index_gitlinks(index);
  if (!read) return fail(std::move(read).error());
  return std::move(read->paths);
}

}  // namespace keldane::route_facts
