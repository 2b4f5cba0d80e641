#include "host/gtk/unreachable_page.hpp"

#include <memory>

namespace tulvik::gtk {

namespace {

// scheme://host[:port] of `uri`; empty when it does not parse.
std::string origin_of(const char* uri) {
  std::unique_ptr<GUri, decltype(&g_uri_unref)> parsed(g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr), &g_uri_unref);
  if (!parsed) return "";
  const char* host = g_uri_get_host(parsed.get());
  std::string origin = std::string(g_uri_get_scheme(parsed.get())) + "://" + (host ? host : "");
  if (int port = g_uri_get_port(parsed.get()); port != -1) origin += ":" + std::to_string(port);
  return origin;
}

// Whether a failed load got no answer at all: the network, the name lookup, the connection or its TLS
// failed. A cancelled load, and WebKit's own errors (policy, plug-in, download), are not such failures.
bool got_no_answer(const GError* error) {
  if (error->domain == G_IO_ERROR) return error->code != G_IO_ERROR_CANCELLED;
  return error->domain == G_RESOLVER_ERROR || error->domain == G_TLS_ERROR;
}

std::string escaped(const char* text) {
  std::unique_ptr<char, decltype(&g_free)> out(g_uri_escape_string(text, nullptr, FALSE), &g_free);
  return out.get();
}

}  // namespace

UnreachablePage::UnreachablePage(WebKitWebView* view, const std::string& service_url, std::string page_url,
                                 std::chrono::milliseconds retry)
    : view_(view),
      network_(G_NETWORK_MONITOR(g_object_ref(g_network_monitor_get_default()))),
      service_origin_(origin_of(service_url.c_str())),
      page_url_(std::move(page_url)),
      retry_(retry) {
  g_signal_connect(view_, "load-failed", G_CALLBACK(on_load_failed), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
  g_signal_connect(network_, "network-changed", G_CALLBACK(on_network_changed), this);
}

UnreachablePage::~UnreachablePage() {
  stop_retries();
  g_signal_handlers_disconnect_by_data(view_, this);
  g_signal_handlers_disconnect_by_data(network_, this);
  g_object_unref(network_);
}

bool UnreachablePage::is_service(const char* uri) const {
  return uri != nullptr && !service_origin_.empty() && origin_of(uri) == service_origin_;
}

gboolean UnreachablePage::on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer self) {
  auto* page = static_cast<UnreachablePage*>(self);
  if (!page->is_service(uri) || !got_no_answer(error)) return FALSE;  // WebKit's own handling
  page->show(uri, error->message);
  return TRUE;
}

void UnreachablePage::show(const std::string& failed_uri, const char* reason) {
  failed_uri_ = failed_uri;
  std::string address = page_url_ + "?reason=" + escaped(reason) + "&retry=" + escaped(failed_uri.c_str());
  webkit_web_view_load_uri(view_, address.c_str());
}

// The retries run while the page shows, counted from its latest showing; any other page ends them.
void UnreachablePage::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self) {
  if (event != WEBKIT_LOAD_COMMITTED) return;
  auto* page = static_cast<UnreachablePage*>(self);
  const char* uri = webkit_web_view_get_uri(view);
  std::string_view committed = uri ? uri : "";
  page->stop_retries();
  page->showing_ = committed.starts_with(page->page_url_ + "?");
  if (!page->showing_) {
    page->failed_uri_.clear();
    return;
  }
  page->retry_timer_ = g_timeout_add(static_cast<guint>(page->retry_.count()), on_retry_due, page);
}

void UnreachablePage::on_network_changed(GNetworkMonitor*, gboolean available, gpointer self) {
  auto* page = static_cast<UnreachablePage*>(self);
  if (page->showing_ && available) page->retry();
}

gboolean UnreachablePage::on_retry_due(gpointer self) {
  static_cast<UnreachablePage*>(self)->retry();
  return G_SOURCE_CONTINUE;
}

void UnreachablePage::retry() { webkit_web_view_load_uri(view_, failed_uri_.c_str()); }

void UnreachablePage::stop_retries() {
  if (retry_timer_ != 0) g_source_remove(retry_timer_);
  retry_timer_ = 0;
}

}  // namespace tulvik::gtk
