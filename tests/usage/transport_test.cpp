#include "usage/transport.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "usage/usage_fixture.hpp"

namespace keldane::usage::transport {
namespace {

using namespace std::chrono_literals;
using test::FixtureHome;
namespace fs = std::filesystem;

constexpr const char* kNoReply = "로컬 도구가 사용량 응답을 반환하지 않았습니다.";

auto elapsed_since(std::chrono::steady_clock::time_point start) { return std::chrono::steady_clock::now() - start; }

TEST(StreamingExchange, EndsAtTheLineHoldingIdTwoAndKillsTheTool) {
  FixtureHome home;
  const auto tool = home.script("bin/tool", R"(
note('pid %d' % os.getpid())
child = os.fork()
if child == 0:
    time.sleep(600)
    os._exit(0)
note('child %d' % child)
for line in sys.stdin:
    note('got ' + line.rstrip('\n'))
    if '"id":2' in line:
        print('a log line, not JSON', flush=True)
        print('{"id":1,"result":{}}{"id":2,"result":{"ok":true}}', flush=True)
        time.sleep(0.3)
        print('{"late":true}', flush=True)
        time.sleep(600)
)");
  const auto start = std::chrono::steady_clock::now();
  const auto output = run_streaming_protocol(tool.string(), {}, "{\"id\":1}\n{\"id\":2}\n", test::kAnswerLimit);
  ASSERT_TRUE(output) << output.error();
  EXPECT_EQ(output->text, "a log line, not JSON\n{\"id\":1,\"result\":{}}{\"id\":2,\"result\":{\"ok\":true}}\n");
  EXPECT_EQ(output->reply, json::Value::parse(R"({"id":2,"result":{"ok":true}})"));
  EXPECT_LT(elapsed_since(start), test::kNoLongWait);

  const auto log = home.read("bin/tool.log");
  EXPECT_NE(log.find("got {\"id\":1}\ngot {\"id\":2}\n"), std::string::npos) << log;
  const pid_t pid = std::stoi(log.substr(log.find("pid ") + 4));
  const pid_t child = std::stoi(log.substr(log.find("child ") + 6));
  EXPECT_TRUE(test::process_gone(pid));
  // The whole process group goes, not just the tool.
  EXPECT_TRUE(test::eventually_gone(child));
}

TEST(StreamingExchange, NestedIdTwoEndsTheExchangeToo) {
  FixtureHome home;
  const auto tool = home.script("bin/tool", R"(
sys.stdin.readline()
print('{"method":"progress","params":{"id":2}}', flush=True)
time.sleep(600)
)");
  const auto output = run_streaming_protocol(tool.string(), {}, "{}\n", test::kAnswerLimit);
  ASSERT_TRUE(output) << output.error();
  EXPECT_EQ(output->text, "{\"method\":\"progress\",\"params\":{\"id\":2}}\n");
  EXPECT_EQ(output->reply, json::Value::parse(R"({"id":2})"));
}

TEST(StreamingExchange, SilenceAndEarlyEnds) {
  FixtureHome home;
  struct Case {
    const char* name;
    const char* body;                   // python, or sh for the deadline cases
    std::optional<std::string> output;  // nullopt: the no-reply error
    bool deadline;                      // ends at the deadline rather than with the output
  };
  const Case cases[] = {
      {"exits at once", "sys.exit(0)\n", std::nullopt, false},
      {"only white space, then exits", "print('  \\t', flush=True)\nprint('', flush=True)\n", std::nullopt, false},
      {"exits after an error reply", "print('{\"id\":2,\"error\":{\"code\":-32601}}', flush=True)\n",
       std::string("{\"id\":2,\"error\":{\"code\":-32601}}\n"), false},
      {"a line that is not UTF-8 ends the reading",
       "sys.stdout.buffer.write(b'{\"id\":1}\\n\\xff\\xfe\\n{\"id\":2}\\n')\nsys.stdout.flush()\ntime.sleep(600)\n",
       std::string("{\"id\":1}\n"), false},
      {"silent past the limit", "exec sleep 600\n", std::nullopt, true},
      {"answers without id 2, then silent", "echo '{\"id\":1}'\nexec sleep 600\n", std::string("{\"id\":1}\n"), true},
  };
  for (const auto& c : cases) {
    const auto tool = c.deadline ? home.shell("bin/tool", c.body) : home.script("bin/tool", c.body);
    const auto limit = c.deadline ? test::kSilenceLimit : test::kAnswerLimit;
    const auto start = std::chrono::steady_clock::now();
    const auto output = run_streaming_protocol(tool.string(), {}, "{\"id\":2}\n", limit);
    const auto took = elapsed_since(start);
    if (c.output) {
      ASSERT_TRUE(output) << c.name << ": " << output.error();
      EXPECT_EQ(output->text, *c.output) << c.name;
    } else {
      ASSERT_FALSE(output) << c.name << ": " << output->text;
      EXPECT_EQ(output.error(), kNoReply) << c.name;
    }
    // The deadline cases wait for the limit; none waits for the answer limit or the fake's sleep.
    if (c.deadline) {
      EXPECT_GE(took, limit) << c.name;
    }
    EXPECT_LT(took, test::kNoLongWait) << c.name;
  }
}

// Each line is read once, so the reply still ends the exchange after thousands of notifications
// (searching the whole output again after every line took longer than the limit for these).
TEST(StreamingExchange, ManyNotificationsBeforeTheReply) {
  FixtureHome home;
  for (const int notes : {1'000, 15'000}) {
    SCOPED_TRACE(notes);
    const auto tool = home.script("bin/tool", R"(
sys.stdin.readline()
note = '{"method":"n","params":{"items":[' + ','.join(['{"a":1}'] * 20) + ']}}\n'
sys.stdout.write(note * )" + std::to_string(notes) + R"()
sys.stdout.write('{"id":2,"result":{"ok":true}}\n')
sys.stdout.flush()
time.sleep(600)
)");
    const auto output = run_streaming_protocol(tool.string(), {}, "{\"id\":2}\n", test::kAnswerLimit);
    ASSERT_TRUE(output) << output.error();
    EXPECT_TRUE(output->text.ends_with("{\"id\":2,\"result\":{\"ok\":true}}\n"));
  }
}

// What a tool prints is taken up to 4 MiB in both exchanges, however it comes: without end, in one
// endless line, or in endless empty lines. Past that the exchange ends at once with its error.
// The reply found is used when it is the one wanted; a line can hold another object with id 2
// after it, and that one is found as a search of the whole output finds it.
TEST(StreamingExchange, ReplyPassingLooksPastAReplyThatFailsTheTest) {
  const auto has_result = [](const json::Value& value) { return has_usage_reply_id(value) && value.contains("result"); };
  const std::string text = "{\"id\":2,\"error\":{}} {\"id\":2,\"result\":1}\n";
  const StreamingOutput two{text, json::Value::parse(R"({"id":2,"error":{}})")};
  EXPECT_EQ(reply_passing(two, has_result), json::Value::parse(R"({"id":2,"result":1})"));
  const StreamingOutput found{"{\"id\":2,\"result\":2}\n", json::Value::parse(R"({"id":2,"result":1})")};
  EXPECT_EQ(reply_passing(found, has_result), found.reply) << "the reply found is not searched for again";
  EXPECT_FALSE(reply_passing(StreamingOutput{"{\"id\":2}\n", json::Value::parse(R"({"id":2})")}, has_result));
}

TEST(StreamingExchange, OutputIsCapped) {
  FixtureHome home;
  struct Case {
    const char* name;
    const char* body;
  };
  const Case cases[] = {
      {"notification lines without end", "line = b'{\"method\":\"n\",\"params\":{}}\\n' * 256\n"
                                          "while True:\n    sys.stdout.buffer.write(line)\n"},
      {"one line without end", "chunk = b'x' * 65536\nwhile True:\n    sys.stdout.buffer.write(chunk)\n"},
      // Cut at 4 MiB inside a character: a line cut short, not a line that is not UTF-8.
      {"one line of characters without end",
       "chunk = '\\uAC00'.encode() * 21845\nwhile True:\n    sys.stdout.buffer.write(chunk)\n"},
      {"empty lines without end", "chunk = b'\\n' * 65536\nwhile True:\n    sys.stdout.buffer.write(chunk)\n"},
      {"an object opened without end", "chunk = b'{\"a\":' * 8192\nwhile True:\n    sys.stdout.buffer.write(chunk)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto tool = home.script("bin/tool", c.body);
    const auto start = std::chrono::steady_clock::now();
    const auto output = run_streaming_protocol(tool.string(), {}, "{\"id\":2}\n", test::kAnswerLimit);
    ASSERT_FALSE(output);
    EXPECT_EQ(output.error(), "로컬 사용량 응답을 읽지 못했습니다.");
    EXPECT_LT(elapsed_since(start), test::kNoLongWait);
  }
}

// The cap counts the bytes the tool wrote, no more: 4 MiB is taken whole, whether its last byte is
// a line feed or not (as a Claude agent list of exactly its cap is), and one byte more is not.
TEST(StreamingExchange, OutputOfExactlyTheCapIsTaken) {
  FixtureHome home;
  constexpr std::size_t kCap = 4 * 1024 * 1024;
  struct Case {
    const char* name;
    std::string output;                // what the tool writes before it closes its output
    std::optional<std::string> reply;  // nullopt: the output is refused
  };
  const std::string reply = "{\"id\":2}";
  const Case cases[] = {
      {"the cap less one, and a line feed", std::string(kCap - reply.size() - 1, ' ') + reply + "\n", reply},
      {"the cap, without a line feed", std::string(kCap - reply.size(), ' ') + reply, reply},
      {"the cap in empty lines, without a line feed", std::string(kCap - reply.size(), '\n') + reply, reply},
      {"the cap in lines ending in CR LF", [&] {
         std::string lines;
         while (lines.size() + 4 + reply.size() + 2 <= kCap) lines += "{}\r\n";
         return std::string(kCap - lines.size() - reply.size() - 2, ' ') + lines + reply + "\r\n";
       }(),
       reply},
      {"the cap, and a line feed", std::string(kCap - reply.size(), ' ') + reply + "\n", std::nullopt},
      {"one byte past the cap", std::string(kCap - reply.size() + 1, ' ') + reply, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto written = home.write("bin/output", c.output);
    // The output closed, the tool still running: only the end of the output ends the last line.
    const auto tool = home.shell("bin/tool", "cat '" + written.string() + "'\nexec >&-\nexec sleep 600\n");
    const auto output = run_streaming_protocol(tool.string(), {}, "{\"id\":2}\n", test::kAnswerLimit);
    if (!c.reply) {
      ASSERT_FALSE(output);
      EXPECT_EQ(output.error(), "로컬 사용량 응답을 읽지 못했습니다.");
      continue;
    }
    ASSERT_TRUE(output) << output.error();
    EXPECT_EQ(output->reply, json::Value::parse(*c.reply));
    EXPECT_TRUE(output->text.ends_with(*c.reply + "\n"));
  }
}

TEST(StreamingExchange, StartAndWriteFailures) {
  FixtureHome home;
  auto missing = run_streaming_protocol(home.path("bin/none").string(), {}, "{}\n", 1s);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "로컬 사용량 조회 프로세스를 시작하지 못했습니다.");

  // A request larger than a pipe holds, to a tool that closed its input: the write fails and we
  // are not stopped by the broken pipe.
  const auto tool = home.shell("bin/tool", "exec 0<&-\nexec sleep 600\n");
  const auto start = std::chrono::steady_clock::now();
  auto refused = run_streaming_protocol(tool.string(), {}, std::string(1 << 20, ' ') + "\n", test::kAnswerLimit);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "로컬 사용량 요청을 전달하지 못했습니다.");
  EXPECT_LT(elapsed_since(start), test::kNoLongWait);
}

TEST(OneShotExchange, OutcomesByToolBehaviour) {
  FixtureHome home;
  struct Case {
    const char* name;
    const char* body;
    const char* input;
    std::optional<std::string> output;
    const char* error;
  };
  const Case cases[] = {
      {"report with a failure status", "print('banner')\nprint('{\"a\":1}')\nsys.exit(3)\n", "",
       std::string("banner\n{\"a\":1}\n"), nullptr},
      {"sees the end of an empty input at once", "data = sys.stdin.read()\nprint('read %d' % len(data))\n", "",
       std::string("read 0\n"), nullptr},
      {"takes its input", "print(sys.stdin.read().upper(), end='')\n", "abc\n", std::string("ABC\n"), nullptr},
      {"output is not trimmed", "print('  x  ')\n", "", std::string("  x  \n"), nullptr},
      {"invalid UTF-8 becomes U+FFFD", "sys.stdout.buffer.write(b'a\\xffb')\n", "", std::string("a\xEF\xBF\xBD" "b"),
       nullptr},
      {"more than a pipe holds", "sys.stdout.write('x' * 300000)\n", "", std::string(300000, 'x'), nullptr},
      {"no output", "pass\n", "", std::nullopt, kNoReply},
      {"white space only", "print('   ')\n", "", std::nullopt, kNoReply},
      {"more than a usage report can be", "sys.stdout.write('x' * (5 * 1024 * 1024))\n", "", std::nullopt,
       "로컬 사용량 응답을 읽지 못했습니다."},
  };
  for (const auto& c : cases) {
    const auto tool = home.script("bin/tool", c.body);
    const auto output = run_one_shot(tool.string(), {}, c.input, test::kAnswerLimit);
    if (c.output) {
      ASSERT_TRUE(output) << c.name << ": " << output.error();
      EXPECT_EQ(*output, *c.output) << c.name;
    } else {
      ASSERT_FALSE(output) << c.name;
      EXPECT_EQ(output.error(), c.error) << c.name;
    }
  }

  const auto slow = home.shell("bin/slow", "echo partial\nexec sleep 600\n");
  const auto start = std::chrono::steady_clock::now();
  const auto late = run_one_shot(slow.string(), {}, "", test::kSilenceLimit);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), "사용량 조회가 30초 안에 끝나지 않았습니다.");
  EXPECT_LT(elapsed_since(start), test::kNoLongWait);

  auto missing = run_one_shot(home.path("bin/none").string(), {}, "", 1s);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "로컬 사용량 조회 프로세스를 시작하지 못했습니다.");
}

TEST(OneShotExchange, PassesArgumentsWithoutAShell) {
  FixtureHome home;
  const auto tool = home.script("bin/tool", "print(json.dumps(sys.argv[1:]))\n");
  const auto output = run_one_shot(tool.string(), {"status", "--usage", "$HOME; echo hi"}, "", test::kAnswerLimit);
  ASSERT_TRUE(output) << output.error();
  EXPECT_EQ(*output, "[\"status\", \"--usage\", \"$HOME; echo hi\"]\n");
}

TEST(FirstExisting, OnlyRegularFilesCount) {
  FixtureHome home;
  fs::create_directories(home.path("a/codex"));
  home.write("b/codex", "x");
  fs::create_symlink(home.path("b/codex"), home.path("c-codex"));
  const std::vector<std::string> paths = {home.path("none").string(), home.path("a/codex").string(),
                                          home.path("b/codex").string()};
  EXPECT_EQ(first_existing(paths), home.path("b/codex").string());
  const std::vector<std::string> link = {home.path("c-codex").string()};
  EXPECT_EQ(first_existing(link), home.path("c-codex").string());
  const std::vector<std::string> none = {home.path("a/codex").string()};
  EXPECT_EQ(first_existing(none), std::nullopt);
  EXPECT_EQ(first_existing({}), std::nullopt);
}

}  // namespace
}  // namespace keldane::usage::transport
