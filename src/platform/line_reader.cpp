#include "platform/line_reader.hpp"

#include <utility>

namespace keldane::platform {

std::vector<Line> LineSplitter::feed(std::string_view bytes) {
  std::vector<Line> lines;
  while (!bytes.empty()) {
    const auto newline = bytes.find('\n');
    const auto part = bytes.substr(0, newline);
    if (!dropping_) {
      // One byte over the cap is kept so that a "\r" right at the cap is still seen as the ending.
      const auto room = max_ + 1 - pending_.size();
      if (part.size() > room) {
        // Past that the line is cut whatever comes: it is handed over now, not at its end, which
        // may never come.
        pending_.append(part.substr(0, room));
        lines.push_back(take(true));
        dropping_ = true;
      } else {
        pending_.append(part);
      }
    }
    if (newline == std::string_view::npos) break;
    if (dropping_) {
      dropping_ = false;
    } else {
      lines.push_back(take(false));
    }
    bytes.remove_prefix(newline + 1);
  }
  return lines;
}

std::optional<Line> LineSplitter::finish() {
  // Nothing is pending while the rest of a cut line is dropped: the line was handed over when cut.
  dropping_ = false;
  if (pending_.empty()) return std::nullopt;
  return take(false);
}

Line LineSplitter::take(bool cut) {
  Line line{std::move(pending_), cut};
  pending_.clear();
  if (!line.text.empty() && line.text.back() == '\r' && !line.truncated) line.text.pop_back();
  if (line.text.size() > max_) {
    line.text.resize(max_);
    line.truncated = true;
  }
  return line;
}

}  // namespace keldane::platform
