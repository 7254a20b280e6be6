#include "platform/memory.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace keldane::platform {
namespace {

// The hint changes nothing a program can see: buffers of every size and alignment read back what
// was written after it.
TEST(PreferHugePages, LeavesBuffersAsWritten) {
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{4096}, std::size_t{3} << 20,
                           std::size_t{9} << 20}) {
    for (std::size_t offset : {0, 1, 4095}) {
      std::string buffer(size + offset, '\0');
      prefer_huge_pages(buffer.data() + offset, size);
      for (std::size_t i = 0; i < size; i += 997) buffer[offset + i] = static_cast<char>('a' + i % 26);
      for (std::size_t i = 0; i < size; i += 997) {
        ASSERT_EQ(buffer[offset + i], static_cast<char>('a' + i % 26)) << size << " " << offset << " " << i;
      }
    }
  }
  prefer_huge_pages(nullptr, 0);
}

}  // namespace
}  // namespace keldane::platform
