// The peer of the page-call benchmark: a bare GTK window with a WebKit web view and one script message
// handler, `bench`, in the page's world. It answers every message at once with a script that resolves
// the call ("window.__bench_answer(id)"), as the least a host can do for a page call. The page's final
// message, "report:{...}", is printed to standard output and ends the program.
//
//   tulvik_bare_window PAGE_URL [relay]
//
// With "relay", the handler lives in a script world of its own and the page reaches it as the host's
// page bridge does: through a DOM event that a script of that world forwards, whose message the handler
// answers through the message's reply, which that script hands back to the page through another DOM
// event. This measures the cost of the host's way between the page and its world alone.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// The call's id that a message holds. The page's final message, its report, is printed instead and
// ends the program.
std::string call_id(JSCValue* value) {
  char* text = jsc_value_to_string(value);
  std::string message(text);
  g_free(text);
  if (message.rfind("report:", 0) == 0) {
    std::printf("%s\n", message.c_str() + 7);
    std::fflush(stdout);
    std::exit(0);
  }
  return message;
}

void on_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer view) {
  std::string script = "window.__bench_answer(" + call_id(webkit_javascript_result_get_js_value(result)) + ");";
  webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(view), script.data(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, nullptr, nullptr);
}

gboolean on_message_with_reply(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                               gpointer) {
  JSCValue* answer = jsc_value_new_string(jsc_value_get_context(value), call_id(value).c_str());
  webkit_script_message_reply_return_value(reply, answer);
  g_object_unref(answer);
  return TRUE;
}

constexpr const char* kPageSide = R"JS((function () {
  var doc = document;
  var channel = { postMessage: function (text) {
    doc.dispatchEvent(new CustomEvent('__bench_bridge__', { detail: String(text) }));
  } };
  var webkit = window.webkit || {};
  var handlers = webkit.messageHandlers || {};
  Object.defineProperty(handlers, 'bench', { value: channel });
  if (!webkit.messageHandlers) Object.defineProperty(webkit, 'messageHandlers', { value: handlers });
  if (!window.webkit) Object.defineProperty(window, 'webkit', { value: webkit });
  doc.addEventListener('__bench_answer__', function (e) { window.__bench_answer(Number(e.detail)); }, true);
})();)JS";

constexpr const char* kRelay = R"JS((function () {
  var post = window.webkit.messageHandlers.bench;
  var doc = document;
  function back(answer) { doc.dispatchEvent(new CustomEvent('__bench_answer__', { detail: answer })); }
  doc.addEventListener('__bench_bridge__', function (e) { post.postMessage(e.detail).then(back); }, true);
})();)JS";

void add_script(WebKitUserContentManager* manager, const char* source, const char* world) {
  WebKitUserScript* script =
      world == nullptr
          ? webkit_user_script_new(source, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr)
          : webkit_user_script_new_for_world(source, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world, nullptr, nullptr);
  webkit_user_content_manager_add_script(manager, script);
  webkit_user_script_unref(script);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) {
    std::fprintf(stderr, "usage: tulvik_bare_window PAGE_URL [relay]\n");
    return 2;
  }
  bool relay = argc == 3 && std::string(argv[2]) == "relay";
  gtk_init(&argc, &argv);
  WebKitUserContentManager* manager = webkit_user_content_manager_new();
  WebKitWebView* view =
      WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", manager, nullptr));
  if (relay) {
    g_signal_connect(manager, "script-message-with-reply-received::bench", G_CALLBACK(on_message_with_reply),
                     nullptr);
    webkit_user_content_manager_register_script_message_handler_with_reply(manager, "bench", "bench-relay");
    add_script(manager, kRelay, "bench-relay");
    add_script(manager, kPageSide, nullptr);
  } else {
    g_signal_connect(manager, "script-message-received::bench", G_CALLBACK(on_message), view);
    webkit_user_content_manager_register_script_message_handler(manager, "bench");
  }
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 800, 600);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  gtk_widget_show_all(window);
  webkit_web_view_load_uri(view, argv[1]);
  gtk_main();
  return 0;
}
