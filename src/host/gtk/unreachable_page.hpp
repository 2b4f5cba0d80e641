// Recovery of a web view whose service cannot be reached. When a load of the service's origin gets no
// answer (no network, name resolution, TLS, refused, timed out), the view shows a page of the
// program's own content in place of WebKit's error text, with the cause and a "Retry" button, and loads
// the failed address again by itself: every `retry` (the settings' `unreachable_retry`) while that page
// shows, and at once when the network comes back. A load that was cancelled (the user or the page went
// elsewhere) or stopped by a policy shows nothing, and any answer of the service, its error pages
// included, shows as it is. Main thread only.
#pragma once

#include <gio/gio.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <string>

namespace tulvik::gtk {

class UnreachablePage {
 public:
  // `view` loads pages of the origin of `service_url`; `page_url` is the full address of the page of
  // the program's own content that shows the failure. The view must outlive this object.
  UnreachablePage(WebKitWebView* view, const std::string& service_url, std::string page_url,
                  std::chrono::milliseconds retry);
  ~UnreachablePage();
  UnreachablePage(const UnreachablePage&) = delete;
  UnreachablePage& operator=(const UnreachablePage&) = delete;

 private:
  static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer self);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self);
  static void on_network_changed(GNetworkMonitor*, gboolean available, gpointer self);
  static gboolean on_retry_due(gpointer self);

  bool is_service(const char* uri) const;
  void show(const std::string& failed_uri, const char* reason);
  void retry();
  void stop_retries();

  WebKitWebView* view_;
  GNetworkMonitor* network_;
  std::string service_origin_;  // scheme://host[:port]
  std::string page_url_;
  const std::chrono::milliseconds retry_;
  std::string failed_uri_;  // the address loaded again; set while the page shows
  bool showing_ = false;
  guint retry_timer_ = 0;
};

}  // namespace tulvik::gtk
