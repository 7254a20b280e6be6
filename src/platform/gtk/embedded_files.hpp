#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace keldane::platform::gtk {

// One file stored in the executable, Brotli-compressed. The table is generated at build
// time by keldane-embed.
struct EmbeddedFile {
  std::string_view key;         // "/index.html" for page files, a plain name for the others
  std::string_view mime_type;
  std::string_view compressed;  // Brotli stream
  std::size_t size = 0;         // bytes after decompression
};

// The interface's build output, keyed by the path under which the page asks for it.
std::span<const EmbeddedFile> page_files();

// Files the shell itself uses (the window icon), keyed by name; never served to the page.
std::span<const EmbeddedFile> shell_files();

}  // namespace keldane::platform::gtk
