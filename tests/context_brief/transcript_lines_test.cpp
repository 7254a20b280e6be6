#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "context_brief/transcript_lines.hpp"
#include "support/fixture_home.hpp"

namespace keldane::context_brief {
namespace {

using test_support::FixtureHome;
using Lines = std::vector<std::string>;

// What reading line by line means, written plainly: split at line feeds, one carriage return
// dropped from each line's end, and a last line without a line feed kept unless it is empty.
Lines reference_lines(std::string_view content) {
  Lines lines;
  std::size_t start = 0;
  while (start < content.size()) {
    std::size_t end = content.find('\n', start);
    const bool broken = end != std::string_view::npos;
    if (!broken) end = content.size();
    std::string line(content.substr(start, end - start));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    start = end + 1;
  }
  return lines;
}

Lines read_lines(const std::filesystem::path& file, std::size_t buffer_size) {
  Lines lines;
  LineReader reader(buffer_size);
  auto read = reader.for_each_line(file, [&](std::string_view line) { lines.emplace_back(line); });
  EXPECT_TRUE(read) << read.error();
  return lines;
}

const std::vector<std::string> kContents = {
    "",
    "one line without a break",
    "a\nb\n",
    "\n\n\nafter empty lines\n",
    "crlf\r\nlines\r\nand a last\r",
    "\r\n\r\n",
    "short\n" + std::string(40, 'x') + "\nlonger than every small buffer\n" + std::string(17, 'y'),
    "exactly8\nexactly8\n12345678",
    "1234567\r\n1234567\r\n",  // the carriage return ends a buffer of eight
    "a\n\r",
};

TEST(TranscriptLines, EveryBufferSizeGivesTheSameLines) {
  FixtureHome home;
  for (std::size_t c = 0; c < kContents.size(); ++c) {
    const auto file = home.write("t" + std::to_string(c) + ".jsonl", kContents[c]);
    for (std::size_t buffer : {1, 2, 3, 7, 8, 9, 16, 4096}) {
      EXPECT_EQ(read_lines(file, buffer), reference_lines(kContents[c])) << "content " << c << " buffer " << buffer;
    }
  }
}

// One reader over many files: nothing of one file, a spilled long line least of all, reaches the next.
TEST(TranscriptLines, OneReaderReadsFilesInARow) {
  FixtureHome home;
  for (std::size_t buffer : {1, 3, 8, 4096}) {
    LineReader reader(buffer);
    for (std::size_t c = 0; c < kContents.size(); ++c) {
      const auto file = home.write("row" + std::to_string(c) + ".jsonl", kContents[c]);
      Lines lines;
      ASSERT_TRUE(reader.for_each_line(file, [&](std::string_view line) { lines.emplace_back(line); }));
      EXPECT_EQ(lines, reference_lines(kContents[c])) << "content " << c << " buffer " << buffer;
    }
    EXPECT_FALSE(reader.for_each_line(home / "missing.jsonl", [](std::string_view) {}));
  }
}

// Lines over the cap are skipped whole, wherever the buffer cuts them; the lines around them are not.
TEST(TranscriptLines, ALineOverTheCapIsSkipped) {
  struct Case {
    std::string content;
    Lines expected;
  };
  const std::vector<Case> cases = {
      {"12345678\n123456789\nok\n", {"12345678", "ok"}},
      {"123456789", {}},
      {"123456789\n", {}},
      {"ok\n" + std::string(40, 'x') + "\nafter\n" + std::string(30, 'y') + "\r\n", {"ok", "after"}},
      {"1234567\r\nok", {"1234567", "ok"}},  // the carriage return counts
      {"\n12345678", {"", "12345678"}},
  };
  FixtureHome home;
  for (std::size_t c = 0; c < cases.size(); ++c) {
    const auto file = home.write("cap" + std::to_string(c) + ".jsonl", cases[c].content);
    for (std::size_t buffer : {1, 3, 8, 9, 64}) {
      LineReader reader(buffer, 8);
      Lines lines;
      ASSERT_TRUE(reader.for_each_line(file, [&](std::string_view line) { lines.emplace_back(line); }));
      EXPECT_EQ(lines, cases[c].expected) << "content " << c << " buffer " << buffer;
    }
  }
}

// A transcript that never breaks its line is not held whole: a sparse file a few MB over the cap.
TEST(TranscriptLines, AnEndlessLineIsDroppedAsItIsRead) {
  FixtureHome home;
  const auto file = home.write("endless.jsonl", "");
  std::filesystem::resize_file(file, kMaxLineBytes + 3 * 1024 * 1024);
  std::ofstream(file, std::ios::app) << "\n{\"type\":\"user\"}\n";
  Lines lines;
  std::size_t longest = 0;
  ASSERT_TRUE(LineReader().for_each_line(file, [&](std::string_view line) {
    longest = std::max(longest, line.size());
    lines.emplace_back(line.substr(0, 64));
  }));
  EXPECT_LE(longest, kMaxLineBytes);
  EXPECT_EQ(lines, Lines{"{\"type\":\"user\"}"});
}

TEST(TranscriptLines, AFileThatCannotBeOpenedFails) {
  FixtureHome home;
  EXPECT_FALSE(LineReader().for_each_line(home / "missing.jsonl", [](std::string_view) {}));
}

}  // namespace
}  // namespace keldane::context_brief
