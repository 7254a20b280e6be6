// The one rule every conversation text passes before it leaves a transcript.
#include <algorithm>
#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "context_brief/context_brief.hpp"
#include "platform/unicode.hpp"

namespace keldane::context_brief {

namespace {

// Shorter words are too short to be a real credential after the name, and are kept readable.
constexpr std::size_t kCredentialFloor = 12;

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_upper(char c) { return c >= 'A' && c <= 'Z'; }
bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || is_ascii_upper(c); }
bool is_ascii_alnum(char c) { return is_ascii_alpha(c) || is_ascii_digit(c); }
bool is_base64url(char c) { return is_ascii_alnum(c) || c == '-' || c == '_'; }

std::string ascii_lower(std::string_view word) {
  std::string out(word);
  for (char& c : out) {
    if (is_ascii_upper(c)) c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Quotes, brackets and separators that wrap a value in code, JSON or shell text, and the sentence
// punctuation that may follow it.
std::string_view strip_wrapping(std::string_view word) {
  constexpr std::string_view kOpening = "\"'`([{<";
  constexpr std::string_view kClosing = "\"'`()[]{}<>,;.:!?";
  while (!word.empty() && kOpening.find(word.front()) != std::string_view::npos) word.remove_prefix(1);
  while (!word.empty() && kClosing.find(word.back()) != std::string_view::npos) word.remove_suffix(1);
  return word;
}

bool has_named_prefix(std::string_view lower) {
  if (lower.starts_with("authorization=")) return true;
  if (lower.size() < kCredentialFloor) return false;
  // The assignments, then the prefixes of OpenAI secret keys, GitHub personal access tokens and
  // Slack bot tokens.
  constexpr std::array kPrefixes = {"bearer=", "api_key=", "apikey=", "password=", "secret=", "sk-", "ghp_", "xoxb-"};
  return std::ranges::any_of(kPrefixes, [&](std::string_view prefix) { return lower.starts_with(prefix); });
}

bool is_token_character(char c) { return is_ascii_alnum(c) || c == '-' || c == '_'; }

// The same keys where they start inside a word ({"key":"sk-..."}, id=(ghp_...)): at least 12 bytes
// of token characters.
bool contains_service_token(std::string_view lower) {
  constexpr std::array kTokenPrefixes = {"sk-", "ghp_", "xoxb-"};
  for (std::string_view prefix : kTokenPrefixes) {
    for (auto at = lower.find(prefix); at != std::string_view::npos; at = lower.find(prefix, at + 1)) {
      if (at > 0 && is_token_character(lower[at - 1])) continue;
      std::size_t end = at;
      while (end < lower.size() && is_token_character(lower[end])) ++end;
      if (end - at >= kCredentialFloor) return true;
    }
  }
  return false;
}

// The last part of a name, split at '_', '-', '.' and where a lower-case letter meets an upper-case
// one: OPENAI_API_KEY gives KEY, clientSecret gives Secret, max_tokens gives tokens.
std::string_view last_name_part(std::string_view name) {
  std::size_t start = 0;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (name[i] == '_' || name[i] == '-' || name[i] == '.') {
      start = i + 1;
    } else if (i > 0 && is_ascii_upper(name[i]) && name[i - 1] >= 'a' && name[i - 1] <= 'z') {
      start = i;
    }
  }
  return name.substr(start);
}

// OPENAI_API_KEY=..., --auth-token=..., db.password=..., apiKey=...: a name whose last part is a
// key, token, secret or password, given a value. max_tokens or monkey are no such names.
bool is_secret_assignment(std::string_view bare) {
  if (bare.size() < kCredentialFloor) return false;
  const auto equals = bare.find('=');
  if (equals == std::string_view::npos || equals == 0 || equals + 1 >= bare.size()) return false;
  const std::string_view name = bare.substr(0, equals);
  if (!std::ranges::all_of(name, [](char c) { return is_ascii_alnum(c) || c == '_' || c == '.' || c == '-'; })) {
    return false;
  }
  const std::string part = ascii_lower(last_name_part(name));
  constexpr std::array kSecretNames = {"key", "apikey", "token", "secret", "password"};
  return std::ranges::any_of(kSecretNames, [&](std::string_view secret) { return part == secret; });
}

// A run of base64url characters starting at `at`; its length.
std::size_t base64url_run(std::string_view text, std::size_t at) {
  std::size_t end = at;
  while (end < text.size() && is_base64url(text[end])) ++end;
  return end - at;
}

// header.payload.signature, the header being base64 of a JSON object ("eyJ").
bool contains_jwt(std::string_view word) {
  for (auto at = word.find("eyJ"); at != std::string_view::npos; at = word.find("eyJ", at + 1)) {
    const std::size_t header = base64url_run(word, at);
    std::size_t next = at + header;
    if (header < 10 || next >= word.size() || word[next] != '.') continue;
    const std::size_t payload = base64url_run(word, next + 1);
    next += 1 + payload;
    if (payload >= 2 && next < word.size() && word[next] == '.') return true;
  }
  return false;
}

// A fixed-length key that starts with `prefix` and stands apart from the characters around it.
bool contains_fixed_key(std::string_view word, std::string_view prefix, std::size_t length, bool (*allowed)(char)) {
  for (auto at = word.find(prefix); at != std::string_view::npos; at = word.find(prefix, at + 1)) {
    if (at > 0 && allowed(word[at - 1])) continue;
    if (word.size() - at < length) continue;
    const std::string_view key = word.substr(at, length);
    if (!std::ranges::all_of(key.substr(prefix.size()), allowed)) continue;
    if (at + length < word.size() && allowed(word[at + length])) continue;
    return true;
  }
  return false;
}

bool is_upper_or_digit(char c) { return is_ascii_upper(c) || is_ascii_digit(c); }

// AWS access key ids (long-lived and temporary) and Google API keys.
bool contains_cloud_key(std::string_view word) {
  return contains_fixed_key(word, "AKIA", 20, is_upper_or_digit) ||
         contains_fixed_key(word, "ASIA", 20, is_upper_or_digit) || contains_fixed_key(word, "AIza", 39, is_base64url);
}

// A key in quotes or brackets, or followed by punctuation, counts as the bare key would.
bool is_credential_word(std::string_view word) {
  const std::string_view bare = strip_wrapping(word);
  const std::string lower = ascii_lower(bare);
  return has_named_prefix(lower) || contains_service_token(ascii_lower(word)) || is_secret_assignment(bare) ||
         contains_jwt(word) || contains_cloud_key(word);
}

bool is_bearer_keyword(std::string_view word) {
  const std::string_view bare = strip_wrapping(word);
  return bare.size() == 6 && ascii_lower(bare) == "bearer";
}

// What follows "Bearer": token68 characters, long enough, and not a plain English word.
bool is_bearer_token(std::string_view word) {
  const std::string_view bare = strip_wrapping(word);
  if (bare.size() < 8) return false;
  const bool token68 = std::ranges::all_of(bare, [](char c) {
    return is_ascii_alnum(c) || std::string_view("-._~+/=").find(c) != std::string_view::npos;
  });
  return token68 && !std::ranges::all_of(bare, is_ascii_alpha);
}

// "-----BEGIN ... PRIVATE KEY-----" through its END line (or to the end, if the text was cut) is
// one mask; the block spans many words once its line breaks are collapsed.
std::string mask_private_key_blocks(std::string_view text) {
  constexpr std::string_view kBegin = "-----BEGIN ";
  constexpr std::string_view kEnd = "-----END ";
  constexpr std::string_view kDashes = "-----";
  std::string out;
  std::size_t copied = 0;
  std::size_t search = 0;
  while (true) {
    const auto begin = text.find(kBegin, search);
    if (begin == std::string_view::npos) break;
    const auto label_end = text.find(kDashes, begin + kBegin.size());
    if (label_end == std::string_view::npos) break;
    const std::string_view label = text.substr(begin + kBegin.size(), label_end - begin - kBegin.size());
    if (label.find("PRIVATE KEY") == std::string_view::npos) {
      search = label_end;
      continue;
    }
    std::size_t block_end = text.size();
    if (const auto end = text.find(kEnd, label_end + kDashes.size()); end != std::string_view::npos) {
      if (const auto close = text.find(kDashes, end + kEnd.size()); close != std::string_view::npos) {
        block_end = close + kDashes.size();
      }
    }
    out.append(text.substr(copied, begin - copied));
    out.append(kMask);
    copied = block_end;
    search = block_end;
  }
  out.append(text.substr(copied));
  return out;
}

}  // namespace

std::string mask_credentials(std::string_view collapsed) {
  const std::string text = mask_private_key_blocks(collapsed);
  std::vector<std::string_view> words;
  for (std::size_t start = 0; start <= text.size();) {
    auto space = text.find(' ', start);
    if (space == std::string::npos) space = text.size();
    words.push_back(std::string_view(text).substr(start, space - start));
    start = space + 1;
  }
  std::string out;
  bool after_bearer = false;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) out.push_back(' ');
    const std::string_view word = words[i];
    const bool masked = (after_bearer && is_bearer_token(word)) || is_credential_word(word);
    out.append(masked ? kMask : word);
    after_bearer = is_bearer_keyword(word);
  }
  return out;
}

std::optional<std::string> safe_excerpt(std::string_view text) {
  const std::string collapsed = platform::collapse_white_space(text);
  if (collapsed.empty()) return std::nullopt;
  return platform::cut_code_points(mask_credentials(collapsed), kExcerptLimit, "…");
}

// Collapsing leaves nothing exactly when every character is white space, which trimming tells too.
bool has_excerpt(std::string_view text) { return !platform::trim_white_space(text).empty(); }

std::vector<std::size_t> bookend_indices(std::size_t count, std::size_t head, std::size_t tail) {
  std::vector<std::size_t> kept;
  if (count <= head + tail) {
    for (std::size_t i = 0; i < count; ++i) kept.push_back(i);
    return kept;
  }
  for (std::size_t i = 0; i < head; ++i) kept.push_back(i);
  for (std::size_t i = count - tail; i < count; ++i) kept.push_back(i);
  return kept;
}

}  // namespace keldane::context_brief
