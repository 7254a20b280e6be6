#include "platform/tool_file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>

#include "platform/scratch_dir.hpp"
#include "support/special_files.hpp"

namespace keldane::platform {
namespace {

using test_support::SpecialFile;

// Whatever lies at the name, the open answers at once: a regular file is opened, anything else is
// refused by its name (a FIFO with no writer would block an ordinary open for ever, a device reads
// without end, a link leads elsewhere).
TEST(ToolFileTest, OpensOnlyARegularFileAndRefusesAnythingElseAtOnceByName) {
  testing::ScratchDir scratch;
  const std::string regular = scratch / "store.sqlite";
  std::ofstream(regular) << "rows";
  auto opened = open_tool_file(regular);
  ASSERT_TRUE(opened) << opened.error().text(regular);
  char byte = 0;
  EXPECT_EQ(::read(opened->get(), &byte, 1), 1);
  EXPECT_EQ(byte, 'r');
  EXPECT_TRUE(open_tool_file(regular, ToolFileAccess::ReadWrite));

  for (const SpecialFile kind : test_support::kSpecialFiles) {
    SCOPED_TRACE(std::string(test_support::name_of(kind)));
    const std::string path = scratch / "store.sqlite-shm";
    if (!test_support::make_special_file(path, kind)) {
      // Only root makes device nodes.
      ASSERT_TRUE(kind == SpecialFile::Device && ::geteuid() != 0) << "cannot make it";
      continue;
    }
    for (const auto access : {ToolFileAccess::Read, ToolFileAccess::ReadWrite}) {
      const auto started = std::chrono::steady_clock::now();
      const auto refused = open_tool_file(path, access);
      EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
      ASSERT_FALSE(refused);
      EXPECT_TRUE(refused.error().not_regular);
      EXPECT_EQ(refused.error().text(path), not_a_regular_file_text(path));
      EXPECT_NE(refused.error().text(path).find(path), std::string::npos);
    }
  }

  const auto missing = open_tool_file(scratch / "none");
  ASSERT_FALSE(missing);
  EXPECT_FALSE(missing.error().not_regular);
  EXPECT_EQ(missing.error().error, ENOENT);
}

}  // namespace
}  // namespace keldane::platform
