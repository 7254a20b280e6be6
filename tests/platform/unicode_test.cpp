#include "platform/unicode.hpp"

#include <gtest/gtest.h>

#include <string>

namespace keldane::platform {
namespace {

using namespace std::string_literals;

TEST(UnicodeTest, LowerCasesFullyWithoutALanguage) {
  struct Case {
    std::string text;
    std::string lower;
  };
  const Case cases[] = {
      {"Hello WORLD", "hello world"},
      {"\u0130stanbul", "i\u0307stanbul"},                 // İ keeps its dot as a combining mark
      {"STRASSE stra\u00dfe \u1e9e", "strasse stra\u00dfe \u00df"},  // ß stays, capital ẞ lowers to ß
      {"\u039f\u0394\u039f\u03a3", "\u03bf\u03b4\u03bf\u03c2"},  // final sigma
      {"\uD55C\uAD6D\uC5B4 ABC", "\uD55C\uAD6D\uC5B4 abc"},      // Korean has no case
      {"\U0001F600 \U00010400", "\U0001F600 \U00010428"},      // outside the BMP: Deseret capital to small
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(to_lower(c.text), c.lower) << c.text;
  EXPECT_EQ(to_lower("A\xFF" "B"), "a\uFFFD" "b");
}

TEST(UnicodeTest, WhiteSpaceIsTheUnicodeProperty) {
  for (const char32_t c : {U' ', U'\t', U'\n', U'\r', U'\v', U'\f', U'\u0085', U'\u00A0', U'\u1680', U'\u2003',
                           U'\u2028', U'\u2029', U'\u202F', U'\u3000'}) {
    EXPECT_TRUE(is_white_space(c)) << static_cast<unsigned>(c);
  }
  // Zero-width space and the byte-order mark are not White_Space.
  for (const char32_t c : {U'a', U'\u200B', U'\uFEFF', U'\u180E', U'\0', char32_t{0x110000}}) {
    EXPECT_FALSE(is_white_space(c)) << static_cast<unsigned>(c);
  }
}

TEST(UnicodeTest, TrimsWhiteSpaceAtBothEnds) {
  struct Case {
    std::string text;
    std::string trimmed;
  };
  const Case cases[] = {
      {"  hello  ", "hello"},
      {"\u3000\u00A0\t\uD55C\uAE00 \uC81C\uBAA9\n\u2029", "\uD55C\uAE00 \uC81C\uBAA9"},
      {"   ", ""},
      {"", ""},
      {"\u200Bx\u200B", "\u200Bx\u200B"},
      {" \xFF ", "\xFF"},  // an invalid byte is not white space and stays as it was
      {"a \U0001F600 ", "a \U0001F600"},
  };
  for (const Case& c : cases) EXPECT_EQ(trim_white_space(c.text), c.trimmed) << c.text;
}

TEST(UnicodeTest, CollapsesRunsOfWhiteSpace) {
  EXPECT_EQ(collapse_white_space("  one\t\ttwo \n\u3000 three  "), "one two three");
  EXPECT_EQ(collapse_white_space("\uD55C\uAE00\u00A0\u00A0\uD14D\uC2A4\uD2B8"), "\uD55C\uAE00 \uD14D\uC2A4\uD2B8");
  EXPECT_EQ(collapse_white_space(" \n "), "");
  EXPECT_EQ(collapse_white_space("a\xC0\xAF b"), "a\uFFFD\uFFFD b");
}

TEST(UnicodeTest, NormalizesToNfc) {
  // Decomposed Hangul jamo compose into one syllable; e + combining acute into é.
  EXPECT_EQ(to_nfc("\u1112\u1161\u11AB"), "\uD55C");
  EXPECT_EQ(to_nfc("Cafe\u0301"), "Caf\u00E9");
  EXPECT_EQ(to_nfc("Caf\u00E9"), "Caf\u00E9");
  // Singletons map to their canonical form: the Ångström sign becomes Å.
  EXPECT_EQ(to_nfc("\u212B"), "\u00C5");
  EXPECT_EQ(to_nfc("\U0001F44D\U0001F3FD"), "\U0001F44D\U0001F3FD");
  EXPECT_EQ(to_nfc("x\xE2\x82"), "x\uFFFD");
}

TEST(UnicodeTest, CountsCodePointsNotBytesOrUtf16Units) {
  struct Case {
    std::string text;
    std::size_t count;
  };
  const Case cases[] = {
      {"", 0},
      {"hello", 5},
      {"\uD55C\uAD6D\uC5B4", 3},                         // 9 bytes
      {"\U0001F600\U0001F601", 2},                       // 8 bytes, 4 UTF-16 units
      {"\U0001F468\u200D\U0001F469\u200D\U0001F467", 5},  // one family glyph, five code points
      {"e\u0301", 2},
      {"a\xF0\x9F\x98" "b", 3},  // a cut-off emoji counts once, as its U+FFFD would
  };
  for (const Case& c : cases) EXPECT_EQ(code_point_count(c.text), c.count) << c.text;
}

TEST(UnicodeTest, CutsAtCodePointsAndMarksOnlyWhenCut) {
  const std::string korean_120 = [] {
    std::string s;
    for (int i = 0; i < 120; ++i) s += "\uAC00";
    return s;
  }();
  ASSERT_EQ(korean_120.size(), 360u);
  EXPECT_EQ(cut_code_points(korean_120, 120, "\u2026"), korean_120);
  EXPECT_EQ(cut_code_points(korean_120 + "\uAC01", 120, "\u2026"), korean_120 + "\u2026");

  struct Case {
    std::string text;
    std::size_t max;
    std::string cut;
  };
  const Case cases[] = {
      {"hello", 5, "hello"},
      {"hello!", 5, "hello\u2026"},
      {"\U0001F600\U0001F601\U0001F602", 2, "\U0001F600\U0001F601\u2026"},
      {"\U0001F600", 0, "\u2026"},
      {"", 0, ""},
      {"e\u0301x", 1, "e\u2026"},
  };
  for (const Case& c : cases) EXPECT_EQ(cut_code_points(c.text, c.max, "\u2026"), c.cut) << c.text;
  EXPECT_EQ(cut_code_points("abcdef", 3), "abc");
  EXPECT_EQ(cut_code_points("abcdef", 3, "..."), "abc...");
}

TEST(UnicodeTest, CleansInvalidUtf8ByMaximalSubparts) {
  struct Case {
    std::string bytes;
    std::string clean;
  };
  const Case cases[] = {
      {"plain \uD55C\uAE00 \U0001F600", "plain \uD55C\uAE00 \U0001F600"},
      {"a\xFF" "b", "a\uFFFD" "b"},
      {"\xF0\x9F\x98", "\uFFFD"},              // a truncated 4-byte sequence is one subpart
      {"\xF0\x9F\x98" "a", "\uFFFD" "a"},
      {"\xC0\xAF", "\uFFFD\uFFFD"},            // overlong lead bytes never start a sequence
      {"\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},  // an encoded surrogate is not a scalar value
      {"\xF4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},  // beyond U+10FFFF
      {"\x80\x80", "\uFFFD\uFFFD"},
      {"nul\0byte"s, "nul\0byte"s},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(clean_utf8(c.bytes), c.clean);
    EXPECT_EQ(is_valid_utf8(c.bytes), c.bytes == c.clean);
    // The same after ASCII runs of every length, so each case also sits at every place in a word.
    for (std::size_t run = 1; run <= 17; ++run) {
      const std::string pad(run, 'p');
      EXPECT_EQ(clean_utf8(pad + c.bytes + pad), pad + c.clean + pad) << run;
      EXPECT_EQ(is_valid_utf8(pad + c.bytes + pad), c.bytes == c.clean) << run;
    }
  }
}

TEST(UnicodeTest, LongTextsAreWalkedWhole) {
  std::string text(3'000'000, 'a');
  text += "\U0001F600 ";
  EXPECT_EQ(code_point_count(text), 3'000'002u);
  EXPECT_EQ(trim_white_space(text).size(), text.size() - 1);
  EXPECT_TRUE(is_valid_utf8(text));
}

}  // namespace
}  // namespace keldane::platform
