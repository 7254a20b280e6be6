#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace keldane::embed {

struct Entry {
  std::string key;
  std::string mime_type;
  std::string compressed;
  std::size_t size = 0;
};

// The C++ source that defines page_files() and shell_files() (platform/gtk/embedded_files.hpp).
std::string generated_source(const std::vector<Entry>& page_files,
                             const std::vector<Entry>& shell_files);

}  // namespace keldane::embed
