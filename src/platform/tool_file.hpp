#pragma once

// The one way a file that another program keeps (an agent tool's store, its log and index, a
// transcript) is opened. Whoever can write the tool's folder decides what lies at the name: a FIFO
// blocks an ordinary open until a writer comes, a device or socket is no file to read. So the open
// never waits (O_NONBLOCK), never follows a link at the name, never takes a terminal, and what it
// opened must be a regular file; anything else is refused by its name.

#include <expected>
#include <string>

#include "platform/process_fd.hpp"

namespace keldane::platform {

enum class ToolFileAccess { Read, ReadWrite };

struct ToolFileRefusal {
  int error = 0;             // the errno of the open, or 0 for a file that is there but not regular
  bool not_regular = false;  // a FIFO, socket, device, folder or link at the name

  // The text a reader answers with: names the file where it is not one to read.
  std::string text(const std::string& path) const;
};

using OpenedToolFile = std::expected<UniqueFd, ToolFileRefusal>;

// Opens `path` as above. Read opens ask not to change the file's access time where the kernel
// allows it (the file's owner only), so a reader leaves no trace in the tool's times.
OpenedToolFile open_tool_file(const std::string& path, ToolFileAccess access = ToolFileAccess::Read);

// The refusal of a name that holds something other than a regular file.
std::string not_a_regular_file_text(const std::string& path);

}  // namespace keldane::platform
