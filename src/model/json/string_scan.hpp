#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace keldane::json {

// How many bytes from `first` are plain string content, the same read or written: ASCII from 0x20
// up, except '"' and '\\'. Long strings are mostly such runs, so sixteen bytes are tested at once
// where the compiler's vectors allow, then eight.
inline std::size_t plain_run(const char* first, const char* last) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;
  const char* at = first;
  if constexpr (std::endian::native == std::endian::little) {
    using Bytes = unsigned char __attribute__((vector_size(16)));
    for (; last - at >= 16; at += 16) {
      Bytes chunk;
      std::memcpy(&chunk, at, sizeof chunk);
      const Bytes stops = (chunk == '"') | (chunk == '\\') | (chunk < 0x20) | (chunk >= 0x80);
      std::uint64_t halves[2];
      std::memcpy(halves, &stops, sizeof halves);
      const auto done = static_cast<std::size_t>(at - first);
      if (halves[0] != 0) return done + static_cast<std::size_t>(std::countr_zero(halves[0]) / 8);
      if (halves[1] != 0) return done + 8 + static_cast<std::size_t>(std::countr_zero(halves[1]) / 8);
    }
  }
  while (last - at >= 8) {
    std::uint64_t word;
    std::memcpy(&word, at, sizeof word);
    // Byte order by address, first byte lowest, so that borrows run toward later bytes.
    if constexpr (std::endian::native == std::endian::big) word = std::byteswap(word);
    const std::uint64_t quote = word ^ (kOnes * '"');
    const std::uint64_t backslash = word ^ (kOnes * '\\');
    // A byte's high bit is set where it is zero (quote, backslash), below 0x20, or 0x80 and up.
    // Borrows can also flag a byte above a flagged one, never below it, so the lowest flag is exact.
    const std::uint64_t stops =
        (((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash) | (word - kOnes * 0x20) | word) &
        kHighBits;
    if (stops != 0) return static_cast<std::size_t>(at - first) + static_cast<std::size_t>(std::countr_zero(stops) / 8);
    at += 8;
  }
  for (; at < last; ++at) {
    const auto byte = static_cast<unsigned char>(*at);
    if (byte == '"' || byte == '\\' || byte < 0x20 || byte >= 0x80) break;
  }
  return static_cast<std::size_t>(at - first);
}

// How many bytes from `first` are ASCII, tested eight at a time.
inline std::size_t ascii_run(const char* first, const char* last) {
  constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;
  const char* at = first;
  while (last - at >= 8) {
    std::uint64_t word;
    std::memcpy(&word, at, sizeof word);
    if constexpr (std::endian::native == std::endian::big) word = std::byteswap(word);
    if (const std::uint64_t high = word & kHighBits; high != 0) {
      return static_cast<std::size_t>(at - first) + static_cast<std::size_t>(std::countr_zero(high) / 8);
    }
    at += 8;
  }
  while (at < last && static_cast<unsigned char>(*at) < 0x80) ++at;
  return static_cast<std::size_t>(at - first);
}

}  // namespace keldane::json
