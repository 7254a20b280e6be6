#include "usage/find_json.hpp"

#include <gtest/gtest.h>

#include <string>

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
