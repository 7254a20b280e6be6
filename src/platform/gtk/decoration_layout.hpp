#pragma once

#include <string_view>
#include <vector>

namespace keldane::platform::gtk {

enum class WindowButton { minimize, maximize, close };

// The window's own buttons on each side, each list in order from left to right.
struct DecorationLayout {
  std::vector<WindowButton> start;  // at the window's left edge
  std::vector<WindowButton> end;    // at its right edge

  bool operator==(const DecorationLayout&) const = default;
};

// Reads GTK's gtk-decoration-layout setting the way GTK's own title bars do: names before the
// colon go to the left, names after it to the right ("menu:minimize,maximize,close"). Names
// this window draws no button for (icon, menu, appmenu) and unknown names are skipped.
DecorationLayout parse_decoration_layout(std::string_view text);

}  // namespace keldane::platform::gtk
