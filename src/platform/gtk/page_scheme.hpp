#pragma once

#include <webkit2/webkit2.h>

namespace keldane::platform::gtk {

// The policy every page response carries: only the app's own files run and load, nothing
// is fetched, framed or posted anywhere.
inline constexpr const char* kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
    "font-src 'self'; connect-src 'none'; object-src 'none'; frame-src 'none'; "
    "base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

// Serves app://keldane/<path> from the embedded files (decompressed in memory) and marks
// the scheme secure, so the page is a secure context (clipboard writes need one).
void register_page_scheme(WebKitWebContext* context);

}  // namespace keldane::platform::gtk
