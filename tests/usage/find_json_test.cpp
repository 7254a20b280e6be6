#include "usage/find_json.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace keldane::usage::transport {
namespace {

TEST(FindJsonValue, IdTwoAnywhereInMixedOutput) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::string> found;  // compact text of the value found
  };
  const Case cases[] = {
      {"empty", "", std::nullopt},
      {"no brace", "plain log line\n", std::nullopt},
      {"plain reply", "{\"id\":2,\"result\":{}}\n", R"({"id":2,"result":{}})"},
      {"two values on one line", "{\"id\":1}{\"id\":2,\"x\":true}\n", R"({"id":2,"x":true})"},
      {"log line and banner before", "WARN starting {not json\n{\"id\":2}\n", R"({"id":2})"},
      {"nested candidate", "{\"method\":\"n\",\"params\":{\"id\":2}}\n", R"({"id":2})"},
      {"brace inside a string", "{\"text\":\"{ not a value\"}{\"id\":2}\n", R"({"id":2})"},
      {"inside a log line", "log: saw {\"id\":2} before\n", R"({"id":2})"},
      {"fraction does not count", "{\"id\":2.0}\n{\"id\":\"2\"}\n{\"id\":-2}\n", std::nullopt},
      {"text after a complete value", "{\"id\":2} trailing words", R"({"id":2})"},
      {"incomplete value", "{\"id\":2,\"result\":{\n", std::nullopt},
      {"invalid UTF-8 in a string is passed over", "{\"id\":2,\"t\":\"\xff\"}\n", std::nullopt},
      {"a value cut off offers what it completed", "{\"x\":{\"id\":2},\"y\":", R"({"id":2})"},
      {"a broken value offers what it completed", "{\"x\":[{\"id\":2}] oops {\"id\":1}}", R"({"id":2})"},
      {"the search goes on at the fault", "{\"a\":1 {\"id\":2}}", R"({"id":2})"},
      {"a brace at the fault begins a candidate", "{\"a\" {\"id\":2}", R"({"id":2})"},
      {"escapes and numbers as a reader takes them", R"({"id":2,"t":"\u00e9\ud83d\ude00","n":-0,"f":1e2,"u":18446744073709551615})",
       R"({"id":2,"t":"é😀","n":0,"f":100.0,"u":18446744073709551615})"},
      {"a lone surrogate is no string", R"({"id":2,"t":"\udc00"})", std::nullopt},
      {"a later duplicate key wins", R"({"id":1,"id":2})", R"({"id":2})"},
  };
  for (const auto& c : cases) {
    const auto found = find_json_value(c.text, has_usage_reply_id);
    if (!c.found) {
      EXPECT_FALSE(found) << c.name << ": " << found->dump();
      continue;
    }
    ASSERT_TRUE(found) << c.name;
    EXPECT_EQ(found->dump(), *c.found) << c.name;
  }
}

// Every byte is read once: shapes that made a search from every "{" take quadratic time finish at
// once, and values nested past the limit are still found from where the limit broke them.
TEST(FindJsonValue, LinearInShapesThatRescanned) {
  std::string open_objects;
  for (int i = 0; i < 400'000; ++i) open_objects += "{\"a\":";
  EXPECT_FALSE(find_json_value(open_objects, has_usage_reply_id));

  std::string lines;
  for (int i = 0; i < 20'000; ++i) lines += "{\"method\":\"note\",\"params\":{\"n\":[1,2,3]}}\n";
  const auto after_notes = find_json_value(lines + "{\"id\":2}\n", has_usage_reply_id);
  ASSERT_TRUE(after_notes);
  EXPECT_EQ(after_notes->dump(), R"({"id":2})");

  std::string deep;
  for (int i = 0; i < 1000; ++i) deep += "{\"a\":";
  deep += "{\"id\":2}";
  deep += std::string(1000, '}');
  const auto found = find_json_value(deep, has_usage_reply_id);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->dump(), R"({"id":2})");
}

// The streaming exchange feeds the text as it grows: the same answers, each line read once, and a
// line without its line feed waits for it.
TEST(FindJsonValue, ReadingAsTheTextGrows) {
  const std::vector<std::string> lines = {"banner {not json\n", "{\"id\":1,\"result\":{}}\n",
                                          "{\"method\":\"n\",\"params\":\n", "{\"id\":2,\"ok\":true}}\n"};
  JsonValueFinder finder(has_usage_reply_id);
  std::string text;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_FALSE(finder.found()) << i;
    text += lines[i];
    finder.read(text.substr(0, text.size() - 1));
    EXPECT_FALSE(finder.found()) << "a line without its line feed is not read: " << i;
    finder.read(text);
  }
  // Found as soon as the inner object is complete; the outer one it lies in ends on that line too.
  EXPECT_TRUE(finder.found());
  ASSERT_TRUE(finder.answer());
  EXPECT_EQ(finder.answer()->dump(), R"({"id":2,"ok":true})");

  JsonValueFinder open(has_usage_reply_id);
  open.read("{\"method\":\"n\",\"params\":{\"id\":2}\n");
  EXPECT_TRUE(open.found()) << "the inner object is complete while the outer one is open";
  EXPECT_FALSE(open.answer()) << "the outer one may still pass";
  open.finish("{\"method\":\"n\",\"params\":{\"id\":2}\n");
  ASSERT_TRUE(open.answer());
  EXPECT_EQ(open.answer()->dump(), R"({"id":2})");
}

TEST(FindJsonValue, FirstPassingValueInTextOrder) {
  // The outer value starts first, so it wins over its own inner candidate.
  const std::string text = "noise {\"id\":2,\"result\":{\"id\":2,\"inner\":1}}";
  const auto outer = find_json_value(text, has_usage_reply_id);
  ASSERT_TRUE(outer);
  EXPECT_TRUE(outer->contains("result"));

  const auto inner = find_json_value(text, [](const json::Value& value) { return value.contains("inner"); });
  ASSERT_TRUE(inner);
  EXPECT_EQ(inner->dump(), R"({"id":2,"inner":1})");
}

}  // namespace
}  // namespace keldane::usage::transport
