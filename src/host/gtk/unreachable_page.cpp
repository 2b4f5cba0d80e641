#include "host/gtk/unreachable_page.hpp"

#include <memory>

namespace tulvik::gtk {

namespace {

using UriPtr = std::unique_ptr<GUri, decltype(&g_uri_unref)>;

UriPtr parsed(const char* uri) { return UriPtr(g_uri_parse(uri, G_URI_FLAGS_ENCODED_QUERY, nullptr), &g_uri_unref); }

// scheme://host[:port] of `uri`; empty when it does not parse.
std::string origin_of(const char* uri) {
  UriPtr address = parsed(uri);
  if (!address) return "";
  const char* host = g_uri_get_host(address.get());
  std::string origin = std::string(g_uri_get_scheme(address.get())) + "://" + (host ? host : "");
  if (int port = g_uri_get_port(address.get()); port != -1) origin += ":" + std::to_string(port);
  return origin;
}

// The decoded value of `name` in the query of `uri`; empty when there is none.
std::string query_value(const char* uri, const char* name) {
  UriPtr address = parsed(uri);
  const char* query = address ? g_uri_get_query(address.get()) : nullptr;
  if (query == nullptr) return "";
  std::unique_ptr<GHashTable, decltype(&g_hash_table_unref)> params(
      g_uri_parse_params(query, -1, "&", G_URI_PARAMS_NONE, nullptr), &g_hash_table_unref);
  const char* value = params ? static_cast<const char*>(g_hash_table_lookup(params.get(), name)) : nullptr;
  return value ? value : "";
}

// Whether a failed load got no answer at all: the network, the name lookup, the connection or its TLS
// failed. A cancelled load, and WebKit's own errors (policy, plug-in, download), are not such failures.
bool got_no_answer(const GError* error) {
  if (error->domain == G_IO_ERROR) return error->code != G_IO_ERROR_CANCELLED;
  return error->domain == G_RESOLVER_ERROR || error->domain == G_TLS_ERROR;
}

// Whether the network layer gave up on a load that was still waiting for its answer. A load that
// another navigation replaced, or that was stopped, fails with WebKit's own cancel error instead.
bool cancelled_by_network(const GError* error) { return g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED); }

std::string escaped(const char* text) {
  std::unique_ptr<char, decltype(&g_free)> out(g_uri_escape_string(text, nullptr, FALSE), &g_free);
  return out.get();
}

constexpr const char* kTimedOut = "timed out";

}  // namespace

UnreachablePage::UnreachablePage(WebKitWebView* view, const std::string& service_url, std::string page_url,
                                 std::chrono::milliseconds retry, std::chrono::milliseconds load_timeout)
    : view_(view),
      network_(G_NETWORK_MONITOR(g_object_ref(g_network_monitor_get_default()))),
      service_origin_(origin_of(service_url.c_str())),
      page_url_(std::move(page_url)),
      retry_(retry),
      load_timeout_(load_timeout) {
  g_signal_connect(view_, "load-failed", G_CALLBACK(on_load_failed), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
  g_signal_connect(network_, "network-changed", G_CALLBACK(on_network_changed), this);
}

UnreachablePage::~UnreachablePage() {
  stop_timer(retry_timer_);
  stop_timer(load_timer_);
  g_signal_handlers_disconnect_by_data(view_, this);
  g_signal_handlers_disconnect_by_data(network_, this);
  g_object_unref(network_);
}

bool UnreachablePage::is_service(const char* uri) const {
  return uri != nullptr && !service_origin_.empty() && origin_of(uri) == service_origin_;
}

gboolean UnreachablePage::on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer self) {
  auto* page = static_cast<UnreachablePage*>(self);
  // Only the pending load of the service itself, not one that another load has taken the place of.
  if (!page->is_service(uri) || page->pending_uri_ != uri) return FALSE;  // WebKit's own handling
  page->stop_timer(page->load_timer_);
  page->pending_uri_.clear();
  if (cancelled_by_network(error)) {
    page->show(uri, kTimedOut);
    return TRUE;
  }
  if (!got_no_answer(error)) return FALSE;
  page->show(uri, error->message);
  return TRUE;
}

void UnreachablePage::show(const std::string& failed_uri, const char* reason) {
  std::string address = page_url_ + "?reason=" + escaped(reason) + "&retry=" + escaped(failed_uri.c_str());
  webkit_web_view_load_uri(view_, address.c_str());
}

void UnreachablePage::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self) {
  auto* page = static_cast<UnreachablePage*>(self);
  const char* uri = webkit_web_view_get_uri(view);
  if (event == WEBKIT_LOAD_STARTED) page->load_started(uri);
  if (event == WEBKIT_LOAD_REDIRECTED) page->redirected(uri);
  if (event == WEBKIT_LOAD_COMMITTED) page->committed(uri);
}

// A load of the service has `load_timeout` to commit.
void UnreachablePage::load_started(const char* uri) {
  stop_timer(load_timer_);
  pending_uri_ = is_service(uri) ? uri : "";
  if (!pending_uri_.empty()) {
    load_timer_ = g_timeout_add(static_cast<guint>(load_timeout_.count()), on_load_timed_out, this);
  }
}

// A redirect within the service keeps the load pending; one elsewhere leaves it to WebKit.
void UnreachablePage::redirected(const char* uri) {
  if (pending_uri_.empty()) return;
  if (is_service(uri)) {
    pending_uri_ = uri;
    return;
  }
  stop_timer(load_timer_);
  pending_uri_.clear();
}

// The retries run while the page shows, counted from its latest showing; any other page ends them.
void UnreachablePage::committed(const char* uri) {
  std::string_view committed = uri ? uri : "";
  stop_timer(load_timer_);
  stop_timer(retry_timer_);
  pending_uri_.clear();
  bool showing = committed.starts_with(page_url_ + "?");
  std::string target = showing ? query_value(uri, "retry") : "";
  failed_uri_ = is_service(target.c_str()) ? target : "";
  if (!failed_uri_.empty()) retry_timer_ = g_timeout_add(static_cast<guint>(retry_.count()), on_retry_due, this);
}

gboolean UnreachablePage::on_load_timed_out(gpointer self) {
  auto* page = static_cast<UnreachablePage*>(self);
  page->load_timer_ = 0;
  page->show(page->pending_uri_, kTimedOut);
  return G_SOURCE_REMOVE;
}

void UnreachablePage::on_network_changed(GNetworkMonitor*, gboolean available, gpointer self) {
  auto* page = static_cast<UnreachablePage*>(self);
  if (!page->failed_uri_.empty() && available) page->retry();
}

gboolean UnreachablePage::on_retry_due(gpointer self) {
  static_cast<UnreachablePage*>(self)->retry();
  return G_SOURCE_CONTINUE;
}

void UnreachablePage::retry() { webkit_web_view_load_uri(view_, failed_uri_.c_str()); }

void UnreachablePage::stop_timer(guint& timer) {
  if (timer != 0) g_source_remove(timer);
  timer = 0;
}

}  // namespace tulvik::gtk
