#pragma once

// Header-only: a file's whole bytes, read or written by a test.

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

namespace keldane::test_support {

// Empty when the file cannot be read.
inline std::string read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void write_bytes(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace keldane::test_support
