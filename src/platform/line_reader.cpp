#include "platform/line_reader.hpp"

#include <utility>

namespace keldane::platform {

std::vector<Line> LineSplitter::feed(std::string_view bytes) {
  std::vector<Line> lines;
  while (!bytes.empty()) {
    const auto newline = bytes.find('\n');
    const auto part = bytes.substr(0, newline);
    // One byte over the cap is kept so that a "\r" right at the cap is still seen as the ending.
    if (!overflowed_) {
      const auto room = max_ + 1 - pending_.size();
      if (part.size() > room) {
        pending_.append(part.substr(0, room));
        overflowed_ = true;
      } else {
        pending_.append(part);
      }
    }
    if (newline == std::string_view::npos) break;
    lines.push_back(take());
    bytes.remove_prefix(newline + 1);
  }
  return lines;
}

std::optional<Line> LineSplitter::finish() {
  if (pending_.empty() && !overflowed_) return std::nullopt;
  return take();
}

Line LineSplitter::take() {
  Line line{std::move(pending_), overflowed_};
  pending_.clear();
  overflowed_ = false;
  if (!line.text.empty() && line.text.back() == '\r' && !line.truncated) line.text.pop_back();
  if (line.text.size() > max_) {
    line.text.resize(max_);
    line.truncated = true;
  }
  return line;
}

}  // namespace keldane::platform
