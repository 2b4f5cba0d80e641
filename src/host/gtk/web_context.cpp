/*
 * Builds the WebKit context in which the windows' views run, and answers requests for the
 * program's own content from a map in memory. The storage, network hook, page bridge folder and
 * URI scheme are all set before the context is returned, so they are in place before a view loads
 * anything. The asset map is shared with the scheme handler and never copied.
 */
#include "host/gtk/web_context.hpp"

#include <string_view>

#include "host/app_builder.hpp"
#include "host/gtk/variant.hpp"
#include "host/install_layout.hpp"
#include "support/log.hpp"

namespace tulvik::gtk {

namespace {

// Chooses the type by the end of the path, with case counting: "/app.js" gives text/javascript,
// while "/APP.JS" falls through to the general binary type.
const char* mime_type(std::string_view path) {
  auto ends = [&](std::string_view suffix) {
    // The size test comes first because the subtraction is unsigned: for the path "a.js" and the
    // suffix ".html", 4 - 5 would wrap to a huge offset and substr would throw.
    return path.size() >= suffix.size() && path.substr(path.size() - suffix.size()) == suffix;
  };
  if (ends(".html")) return "text/html";
  if (ends(".js")) return "text/javascript";
  if (ends(".css")) return "text/css";
  if (ends(".png")) return "image/png";
  if (ends(".svg")) return "image/svg+xml";
  if (ends(".json")) return "application/json";
  return "application/octet-stream";
}

// Serves the program's own content: "/" is "/index.html"; an unknown path is not found.
void serve_own_content(WebKitURISchemeRequest* request, gpointer data) {
  // The map handed over at registration comes back here as the untyped data pointer.
  const auto& assets = *static_cast<const std::map<std::string, std::string>*>(data);
  std::string path = webkit_uri_scheme_request_get_path(request) ? webkit_uri_scheme_request_get_path(request) : "";
  if (path.empty() || path == "/") path = "/index.html";
  auto it = assets.find(path);
  if (it == assets.end()) {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "%s not found", path.c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  // The bytes are not copied: the stream reads straight from the map's string, which must
  // therefore stay unchanged and alive while a response is being read.
  GBytes* bytes = g_bytes_new_static(it->second.data(), it->second.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(it->second.size()),
                                   mime_type(path));
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

}  // namespace

WebKitWebContext* create_web_context(const std::filesystem::path& data_dir,
                                     const std::filesystem::path& cache_dir,
                                     const std::map<std::string, std::string>& assets) {
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
  std::string cookies = (data_dir / "cookies.sqlite").string();
  webkit_cookie_manager_set_persistent_storage(webkit_website_data_manager_get_cookie_manager(data),
                                               cookies.c_str(), WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
  // Runs while this function still holds its reference to the data manager; after the release
  // below, the context keeps it alive.
  configure_network(context, data);
  g_object_unref(data);

  const std::filesystem::path& bridge = install_layout().page_bridge_dir;
  std::error_code error;
  // The overload with an error code does not throw, so a folder that cannot be examined counts as
  // a missing bridge and start-up goes on.
  if (!std::filesystem::exists(bridge / kPageBridgeFile, error)) {
    logf("[startup] the page bridge {} is missing; pages cannot call the program",
         (bridge / kPageBridgeFile).string());
  }
  // WebKit heeds this folder only if it is set before anything loads in the context.
  webkit_web_context_set_web_extensions_directory(context, bridge.c_str());

  // The cast only fits the untyped parameter; the handler reads the map as const. The null destroy
  // function leaves the map with its owner.
  webkit_web_context_register_uri_scheme(context, kOwnContentScheme, serve_own_content,
                                         const_cast<std::map<std::string, std::string>*>(&assets), nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  // Without this, WebKit would treat own content used by an https page as mixed content.
  webkit_security_manager_register_uri_scheme_as_secure(security, kOwnContentScheme);
  return context;
}

}  // namespace tulvik::gtk
