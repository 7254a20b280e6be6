#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace keldane::json {

namespace string_scan_detail {

// Eight bytes in address order, the first lowest, so that borrows run toward later bytes.
inline std::uint64_t word_at(const char* at) {
  std::uint64_t word;
  std::memcpy(&word, at, sizeof word);
  if constexpr (std::endian::native == std::endian::big) word = std::byteswap(word);
  return word;
}

#if defined(__SSE2__)
// Bit i set where byte i of the sixteen at `at` ends a plain run. As signed bytes, everything from
// 0x80 up is negative, so one comparison finds both ends of ASCII.
inline unsigned stops_in_16(const char* at) {
  const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
  const __m128i stops = _mm_or_si128(
      _mm_or_si128(_mm_cmpeq_epi8(chunk, _mm_set1_epi8('"')), _mm_cmpeq_epi8(chunk, _mm_set1_epi8('\\'))),
      _mm_cmplt_epi8(chunk, _mm_set1_epi8(0x20)));
  return static_cast<unsigned>(_mm_movemask_epi8(stops));
}
#endif

// Eight bytes at a time, then one: the end of every scan, and all of it where vectors are not known.
inline std::size_t plain_run_by_words(const char* first, const char* last) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;
  const char* at = first;
  while (last - at >= 8) {
    const std::uint64_t word = word_at(at);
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

// The rest of a run already known to be long, with the widest vectors this processor offers.
std::size_t long_plain_run(const char* first, const char* last);

#if defined(__x86_64__)
// The two scans it chooses between, named for tests; the wide one only where has_avx2().
std::size_t plain_run_sse2(const char* first, const char* last);
std::size_t plain_run_avx2(const char* first, const char* last);
bool has_avx2();
#endif

}  // namespace string_scan_detail

// How many bytes from `first` are plain string content, the same read or written: ASCII from 0x20
// up, except '"' and '\\'. Long strings are mostly such runs: the first bytes are tested sixteen at a
// time here, and a run that goes on is handed to the widest scan the processor has.
inline std::size_t plain_run(const char* first, const char* last) {
#if defined(__SSE2__)
  const char* at = first;
  for (int step = 0; step < 2 && last - at >= 16; ++step, at += 16) {
    const unsigned mask = string_scan_detail::stops_in_16(at);
    if (mask != 0) return static_cast<std::size_t>(at - first) + static_cast<std::size_t>(std::countr_zero(mask));
  }
  const auto done = static_cast<std::size_t>(at - first);
  if (last - at >= 64) return done + string_scan_detail::long_plain_run(at, last);
  return done + string_scan_detail::plain_run_by_words(at, last);
#else
  return string_scan_detail::plain_run_by_words(first, last);
#endif
}

// How many bytes from `first` are ASCII, tested eight at a time.
inline std::size_t ascii_run(const char* first, const char* last) {
  constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;
  const char* at = first;
  while (last - at >= 8) {
    if (const std::uint64_t high = string_scan_detail::word_at(at) & kHighBits; high != 0) {
      return static_cast<std::size_t>(at - first) + static_cast<std::size_t>(std::countr_zero(high) / 8);
    }
    at += 8;
  }
  while (at < last && static_cast<unsigned char>(*at) < 0x80) ++at;
  return static_cast<std::size_t>(at - first);
}

// The grammar's digits, for the parser and the cursors.
inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A hexadecimal digit's value, or -1.
inline int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace keldane::json
