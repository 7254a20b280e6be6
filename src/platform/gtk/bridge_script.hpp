#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/gtk/delivery_queue.hpp"

namespace keldane::platform::gtk {

// The script message handler the page posts to (window.webkit.messageHandlers.<name>).
inline constexpr const char* kMessageHandlerName = "keldane";

// Injected at document start into the app's page only: defines window.__KELDANE__ with
// invoke(name, args), channel(onMessage) and closeChannel(id), and reports presses on
// elements marked data-drag-region.
std::string_view page_bridge_script();

// A double-quoted JavaScript string literal holding the text. Invalid UTF-8 becomes U+FFFD;
// quotes, backslashes, controls and the line separators are escaped, so no text can end the
// literal or the script.
std::string js_string_literal(std::string_view text);

// The script that hands a batch to the page's receiver, keeping the batch order.
std::string delivery_script(const std::vector<Delivery>& batch);

}  // namespace keldane::platform::gtk
