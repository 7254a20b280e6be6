#include "platform/gtk/page_origin.hpp"

namespace keldane::platform::gtk {

bool is_page_uri(std::string_view uri) {
  if (!uri.starts_with(kPageOrigin)) return false;
  // "app://keldane.evil/" and "app://keldane:1/" are other origins.
  const auto rest = uri.substr(kPageOrigin.size());
  return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

}  // namespace keldane::platform::gtk
