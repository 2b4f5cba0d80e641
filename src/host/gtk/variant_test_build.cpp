/*
 * Turns environment variables into changes of the running host, each one left alone when its
 * variable is unset. The hooks follow start-up: settings first, then the network of the web
 * context, then a page watcher for each web view, and last the signal handler and the extra
 * window. Page text takes an asynchronous path from the finished load through a script in the page
 * to a file.
 */
#include <glib-unix.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "host/gtk/gtk_host.hpp"
#include "host/gtk/variant.hpp"
#include "support/log.hpp"

namespace tulvik::gtk {

void adjust_settings(Settings& settings) {
  if (const char* retry = std::getenv("TULVIK_TEST_UNREACHABLE_RETRY_MS")) {
    // The text is read as a decimal count, so "250" becomes Millis(250).
    settings.timing.unreachable_retry = Millis(std::stoll(retry));
  }
  if (const char* timeout = std::getenv("TULVIK_TEST_UNREACHABLE_TIMEOUT_MS")) {
    settings.timing.unreachable_load_timeout = Millis(std::stoll(timeout));
  }
}

void configure_network(WebKitWebContext* context, WebKitWebsiteDataManager* data) {
  if (const char* proxy = std::getenv("TULVIK_TEST_PROXY")) {
    WebKitNetworkProxySettings* settings = webkit_network_proxy_settings_new(proxy, nullptr);
    webkit_website_data_manager_set_network_proxy_settings(data, WEBKIT_NETWORK_PROXY_MODE_CUSTOM, settings);
    webkit_network_proxy_settings_free(settings);
  }
  const char* cert_file = std::getenv("TULVIK_TEST_CERT");
  const char* hosts = std::getenv("TULVIK_TEST_CERT_HOSTS");
  // The certificate is of use only together with its hosts, so one without the other changes
  // nothing; the proxy above is set either way.
  if (cert_file == nullptr || hosts == nullptr) return;
  GError* error = nullptr;
  GTlsCertificate* cert = g_tls_certificate_new_from_file(cert_file, &error);
  if (cert == nullptr) {
    logf("[startup] test certificate unreadable: {}", error->message);
    g_error_free(error);
    return;
  }
  // The list is split at commas alone, so "a.test,b.test" gives two exceptions, and a space after
  // a comma would become part of the host name.
  std::stringstream list(hosts);
  for (std::string host; std::getline(list, host, ',');) {
    webkit_web_context_allow_tls_certificate_for_host(context, cert, host.c_str());
  }
  g_object_unref(cert);
}

void add_test_controls(GtkHost& host) {
  // Not SIGUSR1: the script engine's collector suspends threads with it, and a handler of ours in its
  // place leaves the collector waiting for good, with the main thread waiting on the collector.
  g_unix_signal_add(
      SIGUSR2,
      +[](gpointer data) -> gboolean {
        // GLib calls this from the main loop and not inside the signal handler itself, so it may
        // use code that a signal handler must not touch.
        auto* host = static_cast<GtkHost*>(data);
        (void)host->window_action("main", WindowAction::Show);
        (void)host->window_action("main", WindowAction::Focus);
        // Keeps the source installed, so that later signals work too.
        return G_SOURCE_CONTINUE;
      },
      &host);
  if (const char* chat_url = std::getenv("TULVIK_TEST_CHAT_URL")) {
    auto created = host.create_window(WindowSpec{.label = "chat", .url = chat_url, .title = "chat"});
    if (!created) logf("[startup] test chat window: {}", created.error());
  }
}

namespace {

// Replaces the file named by TULVIK_TEST_PAGE_TEXT with the page's address and the text of its body.
void write_page_text(GObject* view, GAsyncResult* result, gpointer) {
  JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, nullptr);
  // A script that failed leaves the previous file as it was.
  if (value == nullptr) return;
  char* text = jsc_value_to_string(value);
  std::filesystem::path file = std::getenv("TULVIK_TEST_PAGE_TEXT");
  std::filesystem::path part = file.string() + ".part";
  // The temporary stream closes at the end of this statement, so the text is written out before
  // the rename. The rename then swaps the file in one step, and a reader polling it does not meet
  // half a page.
  std::ofstream(part) << text;
  std::filesystem::rename(part, file);
  g_free(text);
  g_object_unref(value);
}

}  // namespace

void watch_page(const WindowSpec& spec, WebKitWebView* view) {
  if (spec.label != "main" || std::getenv("TULVIK_TEST_PAGE_TEXT") == nullptr) return;
  g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView* view, WebKitLoadEvent event, gpointer) {
                     if (event != WEBKIT_LOAD_FINISHED) return;
                     // Both from the document itself, which may not be the view's address of the moment.
                     const char* script = "location.href + '\\n' + (document.body ? document.body.innerText : '')";
                     // The length -1 means that the script ends at its null character. The result
                     // arrives later, in write_page_text.
                     webkit_web_view_evaluate_javascript(view, script, -1, nullptr, nullptr, nullptr, write_page_text,
                                                         nullptr);
                   }),
                   nullptr);
}

}  // namespace tulvik::gtk
