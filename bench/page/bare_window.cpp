// The peer of the page-call benchmark: a bare GTK window with a WebKit web view and one script message
// handler, `bench`, in the page's world. It answers every message, a call's id, at once with a script
// that resolves the call ("window.__bench_answer(id)"), as the least a host can do for a page call.
// Its window has the size of the host's main window, whose drawing costs memory and processor time
// in proportion. It runs until it is ended.
//
//   tulvik_bare_window PAGE_URL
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

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: tulvik_bare_window PAGE_URL\n");
    return 2;
  }
  gtk_init(&argc, &argv);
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
