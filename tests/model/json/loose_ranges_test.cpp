#include "model/json/loose_ranges.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

#include "model/json/parse.hpp"
#include "support/random_damage.hpp"

namespace keldane {
namespace {

// The items' texts, or nothing when the walk refuses the text.
std::optional<std::vector<std::string>> loose_items(std::string_view text) {
  std::vector<std::string> items;
  if (!json::for_each_array_item_loosely(text, [&](json::ValueRange item) { items.emplace_back(item.of(text)); })) {
    return std::nullopt;
  }
  return items;
}

std::optional<std::vector<std::string>> strict_items(std::string_view text) {
  std::vector<std::string> items;
  if (!json::for_each_array_item(text, json::without_space(text), 0,
                                 [&](json::ValueRange item) { items.emplace_back(item.of(text)); })) {
    return std::nullopt;
  }
  return items;
}

// Where the strict reader takes an array, the loose walk finds the same items; where the loose
// walk refuses, so does the strict reader: it only ever lets more through.
void expect_agrees_with_strict(const std::string& text) {
  const auto strict = strict_items(text);
  const auto loose = loose_items(text);
  if (strict) {
    EXPECT_EQ(loose, strict) << text;
  }
  if (!loose) {
    EXPECT_FALSE(json::parse(text)) << text;
  }
}

TEST(LooseRanges, RandomlyDamagedListsAgreeWithTheStrictReader) {
  const std::string seed =
      R"( [{"sessionId":"s-1","status":"idle","tags":[true,null,{"x":[]}]}, 7 ,"a\"]",)"
      R"({"sessionId":"\u00e9\ud83d\ude00","startedAt":-1.5e-3}] )";
  const std::string alphabet = "{}[],:\"\\0123456789.eE+-ntfrualsbu \t\n\xC3\xA9\xFF";
  std::mt19937 random(41);
  for (int round = 0; round < 4000; ++round) {
    expect_agrees_with_strict(test_support::randomly_damaged(seed, alphabet, random));
    if (HasFatalFailure()) return;
  }
}

// What only the strict reader refuses stays inside its item: the items around it are still found.
TEST(LooseRanges, AnItemTheStrictReaderRefusesKeepsItsPlace) {
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  const std::vector<std::pair<const char*, std::string>> odd = {
      {"broken UTF-8", "{\"cwd\":\"\xFF\xC3(\"}"},
      {"an unpaired surrogate", R"({"name":"\ud800 and \udc00"})"},
      {"nesting past the bound", R"({"deep":)" + deep + "}"},
      {"a repeated key", R"({"sessionId":"a","sessionId":"b"})"},
      {"a number too large for a double", R"({"startedAt":1e999})"},
  };
  for (const auto& [name, item] : odd) {
    SCOPED_TRACE(name);
    const std::string text = R"([{"sessionId":"a"}, )" + item + R"( ,{"sessionId":"b"}])";
    EXPECT_EQ(loose_items(text), (std::vector<std::string>{R"({"sessionId":"a"})", item, R"({"sessionId":"b"})"}));
  }
}

// The grammar still decides where an item ends: a text it refuses is no list, so that a broken
// item can never swallow the items after it.
TEST(LooseRanges, WhatTheGrammarRefusesIsNoList) {
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"brackets that do not pair", R"([{"x":[1}], {"sessionId":"a"}])"},
      {"brackets that do not pair, a counter's way", R"([{"x":[}, {"sessionId":"a","status":"busy"}, {"y":]}])"},
      {"a missing comma", R"([{"a":1} {"b":2}])"},
      {"a missing colon", R"([{"a" 1}])"},
      {"a trailing comma", R"([1,2,])"},
      {"a key that is no string", R"([{a:1}])"},
      {"an unclosed array", R"([{"a":1})"},
      {"an unclosed string", "[\"a]"},
      {"a raw line break in a string", "[\"a\nb\"]"},
      {"an unknown escape", R"(["\q"])"},
      {"a short unicode escape", R"(["\u12"])"},
      {"a number with a leading zero", "[01]"},
      {"text after the array", "[] []"},
      {"an object", R"({"a":[]})"},
      {"nothing", " "},
  };
  for (const auto& [name, text] : cases) {
    EXPECT_EQ(loose_items(text), std::nullopt) << name;
  }
  EXPECT_EQ(loose_items(" [ ] \n"), std::vector<std::string>{});
}

// Nesting of any depth is walked with a heap stack: a million open brackets cost no call frames.
TEST(LooseRanges, DeepNestingIsWalkedWithoutRecursion) {
  constexpr std::size_t kDepth = 1'000'000;
  const std::string deep = std::string(kDepth, '[') + std::string(kDepth, ']');
  EXPECT_EQ(loose_items("[" + deep + ",1]"), (std::vector<std::string>{deep, "1"}));
  EXPECT_EQ(loose_items("[" + std::string(kDepth, '[') + "]"), std::nullopt);
}

TEST(LooseRanges, MembersAndStringsOfAnOddObject) {
  const std::string text = "{\"session\\u0049d\":\"a\\u0062\\ud83d\\ude00\", \"cwd\":\"\xFF\",\"n\":[[1]]}";
  std::vector<std::pair<std::string, std::string>> members;
  EXPECT_TRUE(json::for_each_object_member_loosely(text, [&](const std::string& key, json::ValueRange value) {
    members.emplace_back(key, std::string(value.of(text)));
  }));
  EXPECT_EQ(members, (std::vector<std::pair<std::string, std::string>>{
                         {"sessionId", "\"a\\u0062\\ud83d\\ude00\""}, {"cwd", "\"\xFF\""}, {"n", "[[1]]"}}));
  EXPECT_FALSE(json::for_each_object_member_loosely(R"({"a":1,})", [](const std::string&, json::ValueRange) {}));
  EXPECT_FALSE(json::for_each_object_member_loosely("[]", [](const std::string&, json::ValueRange) {}));

  EXPECT_EQ(json::loose_string(members[0].second), "ab\xF0\x9F\x98\x80");
  EXPECT_EQ(json::loose_string(" \"\xFF\\n\" "), "\xFF\n") << "broken bytes are kept as they are";
  EXPECT_EQ(json::loose_string(R"("\ud800x\udc00")"), "\xEF\xBF\xBDx\xEF\xBF\xBD");
  EXPECT_EQ(json::loose_string("7"), std::nullopt);
  EXPECT_EQ(json::loose_string(R"("a" "b")"), std::nullopt);
}

}  // namespace
}  // namespace keldane
