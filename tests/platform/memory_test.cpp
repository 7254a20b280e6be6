#include "platform/memory.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace keldane::platform {
namespace {

// The address ranges inside [begin, end) that the kernel marks for huge pages ("hg" in VmFlags).
std::vector<std::pair<std::uintptr_t, std::uintptr_t>> huge_page_ranges(std::uintptr_t begin, std::uintptr_t end) {
  std::vector<std::pair<std::uintptr_t, std::uintptr_t>> ranges;
  std::ifstream smaps("/proc/self/smaps");
  std::uintptr_t low = 0;
  std::uintptr_t high = 0;
  for (std::string line; std::getline(smaps, line);) {
    if (line.starts_with("VmFlags:")) {
      if (low < end && high > begin && (" " + line.substr(8) + " ").find(" hg ") != std::string::npos) {
        ranges.emplace_back(std::max(low, begin), std::min(high, end));
      }
    } else if (std::uintptr_t from = 0, to = 0;
               std::sscanf(line.c_str(), "%" SCNxPTR "-%" SCNxPTR, &from, &to) == 2) {
      low = from;
      high = to;
    }
  }
  return ranges;
}

// The hint covers exactly the whole huge pages inside the buffer, nothing around them, and
// changes nothing the program reads.
TEST(PreferHugePages, MarksOnlyTheWholeHugePagesInside) {
  constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
  constexpr std::size_t kMapped = 12 << 20;
  // Whether this kernel takes the hint at all; where it does not, nothing may be marked.
  void* probe = ::mmap(nullptr, kHuge, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(probe, MAP_FAILED);
  const bool kernel_takes_hint = ::madvise(probe, kHuge, MADV_HUGEPAGE) == 0;
  ::munmap(probe, kHuge);

  struct Case {
    std::uintptr_t start;  // from a huge-page boundary
    std::size_t size;
    std::uintptr_t marked_from;
    std::uintptr_t marked_to;
  };
  const Case cases[] = {
      {0, 4 * kHuge, 0, 4 * kHuge},
      {1, 3 * kHuge, kHuge, 3 * kHuge},
      {kHuge - 1, kHuge + 1, kHuge, 2 * kHuge},
      {kHuge - 1, kHuge, 0, 0},
      {1, 2 * kHuge - 2, kHuge, kHuge},
      {0, kHuge - 1, 0, 0},
      {0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "start " << c.start << " size " << c.size);
    void* mapped = ::mmap(nullptr, kMapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(mapped, MAP_FAILED);
    const auto low = reinterpret_cast<std::uintptr_t>(mapped);
    // A boundary strictly inside the mapping, so no marked range can touch a neighbouring one.
    const std::uintptr_t base = (low + kHuge) & ~(kHuge - 1);
    prefer_huge_pages(reinterpret_cast<void*>(base + c.start), c.size);

    std::vector<std::pair<std::uintptr_t, std::uintptr_t>> expected;
    if (kernel_takes_hint && c.marked_to > c.marked_from) {
      expected.emplace_back(base + c.marked_from, base + c.marked_to);
    }
    EXPECT_EQ(huge_page_ranges(low, low + kMapped), expected);

    auto* buffer = reinterpret_cast<char*>(base + c.start);
    for (std::size_t i = 0; i < c.size; i += 997) buffer[i] = static_cast<char>('a' + i % 26);
    for (std::size_t i = 0; i < c.size; i += 997) ASSERT_EQ(buffer[i], static_cast<char>('a' + i % 26)) << i;
    ::munmap(mapped, kMapped);
  }
  prefer_huge_pages(nullptr, 0);
}

}  // namespace
}  // namespace keldane::platform
