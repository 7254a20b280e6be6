#pragma once

#include <webkit2/webkit2.h>

#include <string>

#include "platform/shell.hpp"

namespace keldane::platform::gtk {

// The folder for the page's persistent web data: the configured one, else "keldane/webview"
// in the user's data folder.
std::string web_data_folder(const shell::ShellConfig& config);

// The page's web context, with the app:// scheme registered and automation allowed only
// when the configuration asks for it. Web data persists in web_data_folder(), created
// 0700; when that folder cannot be made the storage lives in memory and the window still
// opens. The caller owns the reference.
WebKitWebContext* create_web_context(const shell::ShellConfig& config);

}  // namespace keldane::platform::gtk
