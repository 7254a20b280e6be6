#include "platform/gtk/web_context.hpp"

#include "platform/files.hpp"
#include "platform/folders.hpp"
#include "platform/gtk/page_scheme.hpp"

namespace keldane::platform::gtk {

namespace {

WebKitWebsiteDataManager* website_data_manager(const std::string& folder) {
  const std::string cache = folder + "/cache";
  // WebKit follows whatever it finds there; a link in the data folder leaves the page's data unkept.
  if (!platform::ensure_private_dir(folder) || !platform::ensure_private_dir(cache)) {
    return webkit_website_data_manager_new_ephemeral();
  }
  return webkit_website_data_manager_new("base-data-directory", folder.c_str(),
                                         "base-cache-directory", cache.c_str(), nullptr);
}

}  // namespace

std::string web_data_folder(const shell::ShellConfig& config) {
  if (!config.web_data_dir.empty()) return config.web_data_dir;
  return platform::web_data_dir().string();
}

WebKitWebContext* create_web_context(const shell::ShellConfig& config) {
  WebKitWebsiteDataManager* data = website_data_manager(web_data_folder(config));
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  // One local page: nothing to gain from caching resources.
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  register_page_scheme(context);
  webkit_web_context_set_automation_allowed(context, config.allow_automation ? TRUE : FALSE);
  return context;
}

}  // namespace keldane::platform::gtk
