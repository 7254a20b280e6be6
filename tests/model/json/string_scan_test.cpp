#include "model/json/string_scan.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace keldane {
namespace {

std::size_t plain_run_one_by_one(const std::string& text) {
  std::size_t at = 0;
  for (; at < text.size(); ++at) {
    const auto byte = static_cast<unsigned char>(text[at]);
    if (byte == '"' || byte == '\\' || byte < 0x20 || byte >= 0x80) break;
  }
  return at;
}

// Every way of scanning stops exactly where a byte-by-byte scan stops, for each kind of stop at
// every offset across the sixteen-, thirty-two- and sixty-four-byte steps, and for runs that end
// with the text.
TEST(PlainRun, EveryScanStopsAtTheFirstStopByte) {
  std::vector<std::pair<const char*, std::function<std::size_t(const char*, const char*)>>> scans = {
      {"plain_run", json::plain_run},
      {"by words", json::string_scan_detail::plain_run_by_words},
      {"long", json::string_scan_detail::long_plain_run},
  };
#if defined(__x86_64__)
  scans.emplace_back("sse2", json::string_scan_detail::plain_run_sse2);
  if (json::string_scan_detail::has_avx2()) scans.emplace_back("avx2", json::string_scan_detail::plain_run_avx2);
#endif
  const std::vector<std::string> stops = {"\"", "\\", std::string(1, '\0'), "\x1F", "\x80", "\xC3", "\xFF"};
  const std::vector<std::string> passes = {" ", "\x7F", "~", "a"};
  for (std::size_t length = 0; length <= 200; ++length) {
    for (const auto& pass : passes) {
      const std::string plain(length, pass[0]);
      for (const auto& [name, scan] : scans) {
        ASSERT_EQ(scan(plain.data(), plain.data() + plain.size()), length) << name << " plain " << length;
      }
      for (const auto& stop : stops) {
        std::string text = plain + stop + std::string(70, 'z');
        for (const auto& [name, scan] : scans) {
          ASSERT_EQ(scan(text.data(), text.data() + text.size()), plain_run_one_by_one(text))
              << name << " stop " << int(static_cast<unsigned char>(stop[0])) << " after " << length;
        }
      }
    }
  }
}

}  // namespace
}  // namespace keldane
