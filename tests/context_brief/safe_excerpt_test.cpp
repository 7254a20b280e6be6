#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "context_brief/context_brief.hpp"

namespace keldane::context_brief {
namespace {

const std::string kM(kMask);

struct MaskCase {
  std::string input;
  std::string expected;
};

TEST(SafeExcerpt, MasksCredentialWords) {
  const std::vector<MaskCase> cases = {
      // Named prefixes, compared in ASCII lower case.
      {"AUTHORIZATION=x", kM},
      {"Authorization=", kM},
      {"password=abc", kM},  // 12 bytes
      {"password=ab", "password=ab"},  // 11 bytes
      {"apikey= on its own", "apikey= on its own"},
      {"api_key=abcd", kM},
      {"Bearer=abcde", kM},
      {"secret=hello", kM},
      {"key sk-abcdefghijk here", "key " + kM + " here"},
      {"sk-short", "sk-short"},
      {"ghp_0123456789ab", kM},
      {"xoxb-12345678", kM},
      // NAME=value for key, token, secret and password names.
      {"export OPENAI_API_KEY=sk-proj-abc123def456", "export " + kM},
      {"GITHUB_TOKEN=ghs_abcdefghij", kM},
      {"DB_PASSWORD=hunter2!", kM},
      {"--client-secret=abcdef", kM},
      {"\"aws_secret_access_key=wJalrXUtnFEMI\"", kM},
      {"MY_API_KEY=", "MY_API_KEY="},
      {"key=abc", "key=abc"},
      {"DEBUG_LEVEL=verbose1", "DEBUG_LEVEL=verbose1"},
      // Bearer tokens: the token goes, the word stays.
      {"Authorization: Bearer abc123def456ghi", "Authorization: Bearer " + kM},
      {"curl -H 'Authorization: bearer 9f8e7d6c5b4a'", "curl -H 'Authorization: bearer " + kM},
      {"use a Bearer token", "use a Bearer token"},
      {"Bearer authentication", "Bearer authentication"},
      // JSON web tokens, wherever they sit in a word.
      {"jwt eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0In0.sig-part_1", "jwt " + kM},
      {"token:\"eyJhbGciOiJub25lIn0.e30.\"", kM},
      {"eyJust.a.word", "eyJust.a.word"},
      // Cloud access keys.
      {"AKIAIOSFODNN7EXAMPLE", kM},
      {"id=ASIAY34FZKBOKMUTVV7A,", kM},
      {"AKIAIOSFODNN7EXAMPLEX", "AKIAIOSFODNN7EXAMPLEX"},
      {"key AIzaSyA1234567890abcdefghijklmnopqrstuv", "key " + kM},
      // Private-key blocks, over many words once line breaks collapse.
      {"here -----BEGIN RSA PRIVATE KEY-----\nMIIEpAIB\nAAKCAQEA\n-----END RSA PRIVATE KEY----- done",
       "here " + kM + " done"},
      {"k=\"-----BEGIN OPENSSH PRIVATE KEY-----\\nb3BlbnNz\\n-----END OPENSSH PRIVATE KEY-----\\n\" ok",
       "k=\"" + kM + "\\n\" ok"},
      {"-----BEGIN PRIVATE KEY----- MIIEvQIBADANBg cut off", kM},
      {"-----BEGIN CERTIFICATE----- MIIB -----END CERTIFICATE-----",
       "-----BEGIN CERTIFICATE----- MIIB -----END CERTIFICATE-----"},
      // Plain words stay.
      {"refactor the key handling in token.rs", "refactor the key handling in token.rs"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(safe_excerpt(c.input), c.expected) << c.input;
  }
}

// A NAME=value word is masked for what its name is, not for letters it happens to contain; a key
// wrapped in quotes, brackets or punctuation is masked like a bare one.
TEST(SafeExcerpt, MasksByTheNameAndThroughWrapping) {
  const std::vector<MaskCase> cases = {
      // Names that are key, token, secret or password names.
      {"OPENAI_API_KEY=abc123def456", kM},
      {"github_token=abcdef123456", kM},
      {"db_password=hunter22", kM},
      {"api-key=0123456789", kM},
      {"export apiKey=abcd1234efgh", "export " + kM},
      {"clientSecret=abcdefgh", kM},
      {"OPENAI_APIKEY=abcdef123", kM},
      {"(AUTH_TOKEN=abcdef123456),", kM},
      // Names that only contain those letters.
      {"max_tokens=4096", "max_tokens=4096"},
      {"keyboard_layout=dvorak", "keyboard_layout=dvorak"},
      {"monkey=banana12", "monkey=banana12"},
      {"maxTokens=409600", "maxTokens=409600"},
      {"token_limit=8192", "token_limit=8192"},
      {"passwords=several", "passwords=several"},
      {"secret_santa_group=office", "secret_santa_group=office"},
      // Keys in quotes, brackets, or followed by punctuation.
      {"\"sk-proj-abcdef123456\"", kM},
      {"use (ghp_0123456789abcdef) now", "use " + kM + " now"},
      {"xoxb-1234-5678-abcd, then", kM + " then"},
      {"key: 'sk-proj-abcdef123456'.", "key: " + kM},
      {"the token is ghp_0123456789abcdef.", "the token is " + kM},
      {"{\"key\":\"sk-proj-abcdef123456\"}", kM},
      {"\"password=hunter22\",", kM},
      // Ordinary words around those prefixes stay.
      {"task-management-tool risk-assessment-doc", "task-management-tool risk-assessment-doc"},
      {"(sk-short)", "(sk-short)"},
      {"pick a sk- prefix.", "pick a sk- prefix."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(safe_excerpt(c.input), c.expected) << c.input;
  }
}

TEST(SafeExcerpt, CollapsesWhiteSpaceAndCutsAt420Characters) {
  EXPECT_EQ(safe_excerpt("  one\t\ttwo\n\nthree\u00a0four\u3000 "), "one two three four");
  EXPECT_EQ(safe_excerpt(" \n\t\u2003 "), std::nullopt);
  EXPECT_EQ(safe_excerpt(""), std::nullopt);

  std::string exact;
  for (int i = 0; i < 420; ++i) exact += "가";
  EXPECT_EQ(safe_excerpt(exact), exact);
  EXPECT_EQ(safe_excerpt(exact + "나"), exact + "…");

  // The mask counts as characters of the text it is cut from.
  const std::string padded = std::string(415, 'a') + " password=secret";
  EXPECT_EQ(safe_excerpt(padded), std::string(415, 'a') + " [민감값…");
}

TEST(SafeExcerpt, HasExcerptAnswersAsSafeExcerptDoes) {
  const std::vector<std::string> texts = {
      "", " ", "\t\n\r\v\f", "\xC2\xA0", "\xE3\x80\x80", "\xE2\x80\xA8", "\xC2\x85",
      "\xE2\x80\x8B",  // zero width space is no white space
      "x", " x ", "\xE3\x80\x80x\xC2\xA0", "\xFF", " \xC2", "\xE2\x80", "\n\xF0\x9F\x98\x80\n",
  };
  for (const std::string& text : texts) {
    EXPECT_EQ(has_excerpt(text), safe_excerpt(text).has_value()) << text;
  }
}

TEST(BookendIndices, KeepsHeadAndTail) {
  using V = std::vector<std::size_t>;
  EXPECT_EQ(bookend_indices(0, 2, 4), V{});
  EXPECT_EQ(bookend_indices(6, 2, 4), (V{0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(bookend_indices(7, 2, 4), (V{0, 1, 3, 4, 5, 6}));
  EXPECT_EQ(bookend_indices(12, 3, 9), (V{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));
  EXPECT_EQ(bookend_indices(13, 3, 9), (V{0, 1, 2, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
}

}  // namespace
}  // namespace keldane::context_brief
