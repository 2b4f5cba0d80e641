// Recovery of a web view whose service cannot be reached. When a load of the service's origin gets no
// answer (no network, name resolution, TLS, refused, timed out), the view shows a page of the
// program's own content in place of WebKit's error text, with the cause and a "Retry" button, and loads
// the failed address again by itself: every `retry` (the settings' `unreachable_retry`) while that page
// shows, and at once when the network comes back. A load of the service that has not committed after
// `load_timeout` (a server that takes the connection and never answers), or that the network layer
// cancels, shows that page with "timed out". A load that the user or the page replaced, or that a
// policy stopped, shows nothing, and any answer of the service, its error pages included, shows as it
// is.
//
// The page's address holds the address to load again (its `retry` query), so the page retries the
// same way whenever it shows, also when the history leads back to it. Main thread only.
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
                  std::chrono::milliseconds retry, std::chrono::milliseconds load_timeout);
  ~UnreachablePage();
  UnreachablePage(const UnreachablePage&) = delete;
  UnreachablePage& operator=(const UnreachablePage&) = delete;

 private:
  static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer self);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self);
  static void on_network_changed(GNetworkMonitor*, gboolean available, gpointer self);
  static gboolean on_retry_due(gpointer self);
  static gboolean on_load_timed_out(gpointer self);

  bool is_service(const char* uri) const;
  void load_started(const char* uri);
  void redirected(const char* uri);
  void committed(const char* uri);
  void show(const std::string& failed_uri, const char* reason);
  void retry();
  void stop_timer(guint& timer);

  WebKitWebView* view_;
  GNetworkMonitor* network_;
  std::string service_origin_;  // scheme://host[:port]
  std::string page_url_;
  const std::chrono::milliseconds retry_;
  const std::chrono::milliseconds load_timeout_;
  std::string failed_uri_;   // the address loaded again, from the page's query; set while the page shows
  std::string pending_uri_;  // the load of the service that has started and not yet committed or failed
  guint retry_timer_ = 0;
  guint load_timer_ = 0;
};

}  // namespace tulvik::gtk
