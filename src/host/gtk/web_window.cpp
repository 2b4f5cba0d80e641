#include "host/gtk/web_window.hpp"

#include <fmt/format.h>

#include "host/gtk/gtk_host.hpp"

namespace tulvik::gtk {

namespace {

// The script world of the host's own, where the message channel lives. Page scripts cannot reach it.
constexpr const char* kBridgeWorld = "tulvik-bridge";
constexpr const char* kChannel = "tulvik";

// Main world, top frame: gives the page `window.webkit.messageHandlers.tulvik.postMessage(text)`,
// which hands the text to the relay below through a DOM event of the top document, and hands each
// answer that the relay brings back, "[callback, ok, value]" as JSON text, to the core interface.
constexpr const char* kPageSide = R"JS((function () {
  var doc = document, CustomEventType = CustomEvent, dispatch = doc.dispatchEvent.bind(doc);
  var parse = JSON.parse;
  var channel = { postMessage: function (text) {
    dispatch(new CustomEventType('__tulvik_bridge__', { detail: String(text) }));
  } };
  var webkit = window.webkit || {};
  var handlers = webkit.messageHandlers || {};
  Object.defineProperty(handlers, 'tulvik', { value: channel });
  if (!webkit.messageHandlers) Object.defineProperty(webkit, 'messageHandlers', { value: handlers });
  if (!window.webkit) Object.defineProperty(window, 'webkit', { value: webkit });
  doc.addEventListener('__tulvik_answer__', function (e) {
    var internals = window.__TULVIK_INTERNALS__;
    if (typeof e.detail !== 'string' || !internals) return;
    var answer = parse(e.detail);
    internals.answer(answer[0], answer[1], answer[2]);
  }, true);
})();)JS";

// The host's world, top frame only: forwards the page's text to the host, and the host's answer back.
constexpr const char* kRelay = R"JS((function () {
  var post = window.webkit.messageHandlers.tulvik;
  var doc = document, CustomEventType = CustomEvent, dispatch = doc.dispatchEvent.bind(doc);
  function back(answer) {
    if (typeof answer === 'string') dispatch(new CustomEventType('__tulvik_answer__', { detail: answer }));
  }
  doc.addEventListener('__tulvik_bridge__', function (e) {
    if (typeof e.detail === 'string') post.postMessage(e.detail).then(back, function () {});
  }, true);
})();)JS";

WebKitUserScript* top_frame_script(const char* source, const char* world) {
  if (world == nullptr) {
    return webkit_user_script_new(source, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                  WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  }
  return webkit_user_script_new_for_world(source, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                          WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world, nullptr,
                                          nullptr);
}

void add_script(WebKitUserContentManager* manager, const char* source, const char* world) {
  WebKitUserScript* script = top_frame_script(source, world);
  webkit_user_content_manager_add_script(manager, script);
  webkit_user_script_unref(script);
}

}  // namespace

WebWindow::WebWindow(GtkHost& host, WebKitWebContext* context, const WindowSpec& spec,
                     const std::vector<std::string>& scripts)
    : host_(host), label_(spec.label) {
  WebKitUserContentManager* manager = webkit_user_content_manager_new();
  std::string signal = fmt::format("script-message-with-reply-received::{}", kChannel);
  g_signal_connect(manager, signal.c_str(), G_CALLBACK(on_message), this);
  webkit_user_content_manager_register_script_message_handler_with_reply(manager, kChannel, kBridgeWorld);
  add_script(manager, kRelay, kBridgeWorld);
  add_script(manager, kPageSide, nullptr);
  for (const std::string& source : scripts) add_script(manager, source.c_str(), nullptr);

  WebKitSettings* settings = webkit_settings_new();
  if (!spec.user_agent.empty()) webkit_settings_set_user_agent(settings, spec.user_agent.c_str());

  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "settings", settings,
                                       "user-content-manager", manager, nullptr));
  g_object_unref(settings);
  g_object_unref(manager);
  g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
  g_signal_connect(view_, "notify::uri", G_CALLBACK(on_uri_changed), this);

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window_), spec.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window_), static_cast<int>(spec.width),
                              static_cast<int>(spec.height));
  if (spec.min_width > 0 || spec.min_height > 0) {
    GdkGeometry geometry{};
    geometry.min_width = static_cast<int>(spec.min_width);
    geometry.min_height = static_cast<int>(spec.min_height);
    gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &geometry, GDK_HINT_MIN_SIZE);
  }
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  gtk_widget_show(GTK_WIDGET(view_));
  g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
  if (spec.visible) gtk_widget_show(window_);

  webkit_web_view_load_uri(view_, spec.url.c_str());
}

WebWindow::~WebWindow() {
  g_signal_handlers_disconnect_by_data(view_, this);
  g_signal_handlers_disconnect_by_data(webkit_web_view_get_user_content_manager(view_), this);
  g_signal_handlers_disconnect_by_data(window_, this);
}

void WebWindow::evaluate(uint64_t page, const std::string& script) {
  if (page != page_) return;
  webkit_web_view_evaluate_javascript(view_, script.data(), static_cast<gssize>(script.size()), nullptr,
                                      nullptr, nullptr, nullptr, nullptr);
}

void WebWindow::add_listener(const std::string& event, int64_t handler) { listeners_.emplace(event, handler); }

void WebWindow::remove_listener(const std::string& event, int64_t handler) {
  auto [begin, end] = listeners_.equal_range(event);
  for (auto it = begin; it != end; ++it) {
    if (it->second == handler) {
      listeners_.erase(it);
      return;
    }
  }
}

bool WebWindow::listens_to(std::string_view event) const { return listeners_.find(event) != listeners_.end(); }

gboolean WebWindow::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
  auto* window = static_cast<WebWindow*>(self);
  bool keep_open = false;
  window->host_.on_close_requested(*window, &keep_open);
  return keep_open ? TRUE : FALSE;
}

void WebWindow::on_destroy(GtkWidget*, gpointer self) {
  auto* window = static_cast<WebWindow*>(self);
  std::string label = window->label_;
  window->host_.on_destroyed(label);  // deletes the window
}

void WebWindow::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self) {
  auto* window = static_cast<WebWindow*>(self);
  switch (event) {
    case WEBKIT_LOAD_STARTED:
      window->loading_new_page_ = true;
      break;
    case WEBKIT_LOAD_COMMITTED:
      window->loading_new_page_ = false;
      window->page_url_ = webkit_web_view_get_uri(view) ? webkit_web_view_get_uri(view) : "";
      ++window->page_;
      window->listeners_.clear();
      break;
    case WEBKIT_LOAD_FINISHED:
      window->loading_new_page_ = false;
      break;
    default:
      break;
  }
}

// A change of the URL outside a navigation to a new document is one within the page (history API,
// fragment): the page stays, its URL follows. During a navigation the URL is the one asked for, not yet
// the page's.
void WebWindow::on_uri_changed(GObject*, GParamSpec*, gpointer self) {
  auto* window = static_cast<WebWindow*>(self);
  if (window->loading_new_page_) return;
  const char* uri = webkit_web_view_get_uri(window->view_);
  window->page_url_ = uri ? uri : "";
}

gboolean WebWindow::on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                               gpointer self) {
  auto* window = static_cast<WebWindow*>(self);
  if (!jsc_value_is_string(value)) return FALSE;
  char* text = jsc_value_to_string(value);
  std::string message(text);
  g_free(text);
  window->host_.on_page_call(*window, message, PageReply(window->host_, reply, jsc_value_get_context(value)));
  return TRUE;
}

PageReply::PageReply(GtkHost& host, WebKitScriptMessageReply* reply, JSCContext* context)
    : context_(JSC_CONTEXT(g_object_ref(context))),
      reply_(webkit_script_message_reply_ref(reply), [&host, context = context_](WebKitScriptMessageReply* unused) {
        host.on_main([unused, context] {
          webkit_script_message_reply_unref(unused);
          g_object_unref(context);
        });
      }) {}

void PageReply::send(const std::string& answer) {
  JSCValue* value = jsc_value_new_string(context_, answer.c_str());
  webkit_script_message_reply_return_value(reply_.get(), value);
  g_object_unref(value);
  reply_.reset();
}

}  // namespace tulvik::gtk
