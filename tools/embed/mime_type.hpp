#pragma once

#include <string_view>

namespace keldane::embed {

// The content type the page must receive for a file name; WebKit refuses module scripts
// and style sheets served with the wrong one.
std::string_view mime_type_for(std::string_view file_name);

}  // namespace keldane::embed
