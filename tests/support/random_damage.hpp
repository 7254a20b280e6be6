#pragma once

#include <random>
#include <string>
#include <string_view>

namespace keldane::test_support {

// A copy of `seed` with one to three random edits, each replacing, inserting or removing one byte;
// new bytes come from `alphabet`. For checking that two readers agree on whatever damage a text
// takes. REQUIRES: seed longer than three bytes, alphabet not empty.
inline std::string randomly_damaged(const std::string& seed, std::string_view alphabet, std::mt19937& random) {
  std::string text = seed;
  const int edits = 1 + static_cast<int>(random() % 3);
  for (int e = 0; e < edits; ++e) {
    const std::size_t at = random() % text.size();
    const char c = alphabet[random() % alphabet.size()];
    switch (random() % 3) {
      case 0: text[at] = c; break;
      case 1: text.insert(at, 1, c); break;
      default: text.erase(at, 1); break;
    }
  }
  return text;
}

}  // namespace keldane::test_support
