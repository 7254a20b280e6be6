#include "platform/gtk/decoration_layout.hpp"

#include <gtest/gtest.h>

namespace keldane::platform::gtk {
namespace {

using enum WindowButton;

TEST(DecorationLayoutTest, ButtonsGoToTheSideTheSettingNames) {
  const struct {
    const char* text;
    DecorationLayout layout;
  } cases[] = {
      {"menu:minimize,maximize,close", {{}, {minimize, maximize, close}}},  // GTK's own default
      {"appmenu:close", {{}, {close}}},
      {"close,minimize,maximize:", {{close, minimize, maximize}, {}}},
      {"close:menu", {{close}, {}}},
      {"icon,close:maximize,minimize", {{close}, {maximize, minimize}}},
      {"close,maximize", {{close, maximize}, {}}},  // no colon: all on the left
      {":", {{}, {}}},
      {"", {{}, {}}},
      // A second colon is part of the right side's names, as in GTK.
      {"close:minimize:maximize", {{close}, {}}},
      {"menu: minimize,maximize ,close,,unknown", {{}, {close}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_decoration_layout(c.text), c.layout) << c.text;
  }
}

}  // namespace
}  // namespace keldane::platform::gtk
