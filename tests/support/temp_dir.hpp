#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace keldane::testing {

// A fresh folder removed with its contents when the test ends, in `parent` when a test needs it
// at a place of its own (under /tmp, say, whatever TMPDIR says).
class TempDir {
 public:
  explicit TempDir(const std::filesystem::path& parent = std::filesystem::temp_directory_path()) {
    std::string pattern = (parent / "keldane-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace keldane::testing
