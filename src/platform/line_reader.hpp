#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace keldane::platform {

struct Line {
  std::string text{};  // without "\n" and a "\r" before it
  bool truncated = false;
};

// Cuts a byte stream into lines. A line longer than the cap keeps its first `max_line_bytes`
// bytes and is marked truncated; it is handed over as soon as it is known to be too long, and the
// rest of it is dropped: a stream without a line feed costs no more than the cap.
class LineSplitter {
 public:
  explicit LineSplitter(std::size_t max_line_bytes) : max_(max_line_bytes) {}

  std::vector<Line> feed(std::string_view bytes);

  // The last line if the stream ended without "\n".
  std::optional<Line> finish();

 private:
  Line take(bool cut);

  std::size_t max_;
  std::string pending_;
  bool dropping_ = false;  // the rest of a line already handed over cut
};

}  // namespace keldane::platform
