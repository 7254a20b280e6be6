#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "platform/process_liveness.hpp"

namespace keldane::platform::testing {

// A fresh folder under the temp folder, removed with everything in it.
class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "keldane-test-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data()) ? pattern : std::string();
  }
  ~ScratchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

  // Writes a script (or any file) and makes it executable.
  std::string write(const std::string& name, const std::string& text,
                    bool executable = true) const {
    const auto file = *this / name;
    std::ofstream(file, std::ios::binary) << text;
    ::chmod(file.c_str(), executable ? 0700 : 0600);
    return file;
  }

 private:
  std::string path_;
};

// Polls `done` until it holds or `limit` passes; generous limits keep loaded machines green.
template <class Predicate>
bool eventually(Predicate done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Gone, or a zombie that init has not collected yet (both count as no longer running).
inline bool not_running(int pid) {
  const auto stat = read_process_stat(pid);
  return !stat || stat->state == 'Z';
}

}  // namespace keldane::platform::testing
