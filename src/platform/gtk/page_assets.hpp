#pragma once

#include <string>
#include <string_view>

#include "base/result.hpp"
#include "platform/gtk/embedded_files.hpp"

namespace keldane::platform::gtk {

// The embedded file for a request path ("/" and "" mean "/index.html"); the lookup is exact,
// so no path can reach outside the table.
const EmbeddedFile* find_page_file(std::string_view request_path);

// The shell's own file by name ("icon").
const EmbeddedFile* find_shell_file(std::string_view name);

// Decompresses one embedded file.
Result<std::string> decompress(const EmbeddedFile& file);

}  // namespace keldane::platform::gtk
