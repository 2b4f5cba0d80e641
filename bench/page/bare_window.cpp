// The peer of the page-call benchmark: a bare GTK window with a WebKit web view and one script message
// handler, `bench`, in the page's world. It answers every message, a call's id, at once with a script
// that resolves the call ("window.__bench_answer(id)"), as the least a host can do for a page call.
// Its window has the size of the host's main window, whose drawing costs memory and processor time
// in proportion. Given a proxy, a certificate file and a host, it loads through that proxy and allows
// that certificate for that host, as the host's test build does for the web service. It runs until it
// is ended.
//
//   tulvik_bare_window PAGE_URL [PROXY_URL CERT_FILE CERT_HOST]
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <string>

namespace {

void on_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer view) {
  char* id = jsc_value_to_string(webkit_javascript_result_get_js_value(result));
  std::string script = std::string("window.__bench_answer(") + id + ");";
  g_free(id);
  webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(view), script.data(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, nullptr, nullptr);
}

// Loads through `proxy` and allows the certificate in `cert_file` for `host`.
bool reach_like_the_host(const char* proxy, const char* cert_file, const char* host) {
  WebKitWebContext* context = webkit_web_context_get_default();
  WebKitNetworkProxySettings* settings = webkit_network_proxy_settings_new(proxy, nullptr);
  webkit_website_data_manager_set_network_proxy_settings(webkit_web_context_get_website_data_manager(context),
                                                         WEBKIT_NETWORK_PROXY_MODE_CUSTOM, settings);
  webkit_network_proxy_settings_free(settings);
  GError* error = nullptr;
  GTlsCertificate* cert = g_tls_certificate_new_from_file(cert_file, &error);
  if (cert == nullptr) {
    std::fprintf(stderr, "tulvik_bare_window: %s\n", error->message);
    g_error_free(error);
    return false;
  }
  webkit_web_context_allow_tls_certificate_for_host(context, cert, host);
  g_object_unref(cert);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 && argc != 5) {
    std::fprintf(stderr, "usage: tulvik_bare_window PAGE_URL [PROXY_URL CERT_FILE CERT_HOST]\n");
    return 2;
  }
  gtk_init(&argc, &argv);
  if (argc == 5 && !reach_like_the_host(argv[2], argv[3], argv[4])) return 1;
  WebKitUserContentManager* manager = webkit_user_content_manager_new();
  WebKitWebView* view =
      WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", manager, nullptr));
  g_signal_connect(manager, "script-message-received::bench", G_CALLBACK(on_message), view);
  webkit_user_content_manager_register_script_message_handler(manager, "bench");
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1280, 800);  // the size of the host's main window
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  gtk_widget_show_all(window);
  webkit_web_view_load_uri(view, argv[1]);
  gtk_main();
  return 0;
}
