#pragma once

#include <string_view>

namespace keldane::platform::gtk {

// The page is served from memory under its own scheme; nothing else may load in the view.
inline constexpr const char* kPageScheme = "app";
inline constexpr std::string_view kPageOrigin = "app://keldane";
inline constexpr const char* kPageUrl = "app://keldane/";

// True for URIs of the app's own page origin ("app://keldane/...").
bool is_page_uri(std::string_view uri);

}  // namespace keldane::platform::gtk
