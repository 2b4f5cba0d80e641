/*
 * Joins one GTK window and its web view to the WindowSet that owns it. GTK and WebKit signals
 * arrive in static handlers that get the object back from their data pointer, then update the page
 * state or pass the event to the owner. Each commit starts a new page number and an empty listener
 * table, and evaluate compares against that number. A page's message goes to the owner with a
 * PageReply, which keeps the message alive until the answer is sent or given up.
 */
#include "host/gtk/web_window.hpp"

#include "host/app_builder.hpp"
#include "host/gtk/main_queue.hpp"
#include "host/gtk/variant.hpp"
#include "host/gtk/window_set.hpp"

namespace tulvik::gtk {

namespace {

// The name of the page bridge's messages (page_bridge_extension.cpp): a page's call, and its answer.
constexpr const char* kChannel = "tulvik";

// The script runs in the top frame only, before the document's own scripts, so what it defines is
// there when they start. The null lists put no limit on the addresses.
void add_script(WebKitUserContentManager* manager, const char* source) {
  WebKitUserScript* script = webkit_user_script_new(source, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(manager, script);
  webkit_user_script_unref(script);
}

}  // namespace

WebWindow::WebWindow(WindowSet& owner, WebKitWebContext* context, const WindowSpec& spec,
                     const std::vector<std::string>& scripts, const Timing& timing)
    : owner_(owner), label_(spec.label) {
  WebKitUserContentManager* manager = webkit_user_content_manager_new();
  for (const std::string& source : scripts) add_script(manager, source.c_str());

  WebKitSettings* settings = webkit_settings_new();
  if (!spec.user_agent.empty()) webkit_settings_set_user_agent(settings, spec.user_agent.c_str());

  // The context and the content manager can be given only at construction, hence g_object_new with
  // properties.
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "settings", settings,
                                       "user-content-manager", manager, nullptr));
  // The view holds its own references, so the constructor drops the ones it made.
  g_object_unref(settings);
  g_object_unref(manager);
  g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
  g_signal_connect(view_, "notify::uri", G_CALLBACK(on_uri_changed), this);
  g_signal_connect(view_, "user-message-received", G_CALLBACK(on_message), this);
  if (!spec.unreachable_page.empty()) {
    unreachable_ = std::make_unique<UnreachablePage>(
        view_, spec.url, std::string(kOwnContentOrigin) + spec.unreachable_page, timing.unreachable_retry,
        timing.unreachable_load_timeout);
  }
  watch_page(spec, view_);

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window_), spec.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window_), static_cast<int>(spec.width),
                              static_cast<int>(spec.height));
  // One minimum is enough to set the hint: with 400 and 0, the width is held at 400 and the height
  // gets a minimum of 0.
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

  // The load comes last, when the handlers are connected, so the first page's start and commit are
  // seen. It also runs for a window that stays hidden.
  webkit_web_view_load_uri(view_, spec.url.c_str());
}

// The handlers carry a bare pointer to this object, so they are cut off before it goes; a later
// signal would otherwise reach freed memory.
WebWindow::~WebWindow() {
  g_signal_handlers_disconnect_by_data(view_, this);
  g_signal_handlers_disconnect_by_data(window_, this);
}

void WebWindow::evaluate(uint64_t page, const std::string& script) {
  // A script meant for page 3 is dropped once page 4 has committed. Until that commit, page 3 is
  // still current and still gets it.
  if (page != page_) return;
  webkit_web_view_evaluate_javascript(view_, script.data(), static_cast<gssize>(script.size()), nullptr,
                                      nullptr, nullptr, nullptr, nullptr);
}

// Adding the same pair twice stores it twice, and remove_listener takes away one entry for each
// call.
void WebWindow::add_listener(const std::string& event, int64_t handler) { listeners_.emplace(event, handler); }

void WebWindow::remove_listener(const std::string& event, int64_t handler) {
  auto [begin, end] = listeners_.equal_range(event);
  for (auto it = begin; it != end; ++it) {
    if (it->second == handler) {
      listeners_.erase(it);
      // The erased iterator can't be advanced, so the loop must end here.
      return;
    }
  }
}

bool WebWindow::listens_to(std::string_view event) const { return listeners_.find(event) != listeners_.end(); }

gboolean WebWindow::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
  auto* window = static_cast<WebWindow*>(self);
  bool keep_open = false;
  window->owner_.on_close_requested(*window, &keep_open);
  // TRUE stops GTK's default handling, which would destroy the window.
  return keep_open ? TRUE : FALSE;
}

void WebWindow::on_destroy(GtkWidget*, gpointer self) {
  auto* window = static_cast<WebWindow*>(self);
  // The label is copied because the owner deletes this window during the call, and a reference to
  // label_ would dangle.
  std::string label = window->label_;
  window->owner_.on_destroyed(label);  // deletes the window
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
      // The number, the address and the listeners change together at the commit, since that is
      // when the new document replaces the old one. Events then no longer reach handler ids that
      // belonged to the old document.
      ++window->page_;
      window->listeners_.clear();
      break;
    case WEBKIT_LOAD_FINISHED:
      // A load that ends without a commit also has to clear the flag, or later address changes
      // within the old page would be ignored.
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

gboolean WebWindow::on_message(WebKitWebView*, WebKitUserMessage* message, gpointer self) {
  auto* window = static_cast<WebWindow*>(self);
  GVariant* text = webkit_user_message_get_parameters(message);
  if (std::string_view(webkit_user_message_get_name(message)) != kChannel || text == nullptr ||
      !g_variant_is_of_type(text, G_VARIANT_TYPE_STRING)) {
    // FALSE leaves a message of another name or type unhandled; a null parameter is tested before
    // its type is looked at.
    return FALSE;
  }
  // The text is borrowed from the message and holds only during this call, whereas PageReply takes
  // a reference of its own for an answer that comes later.
  window->owner_.on_page_call(*window, g_variant_get_string(text, nullptr),
                              PageReply(window->owner_.main(), message));
  return TRUE;
}

PageReply::PageReply(MainQueue& main, WebKitUserMessage* message)
    : message_(WEBKIT_USER_MESSAGE(g_object_ref(message)), [&main](WebKitUserMessage* unused) {
        main.run_on_main([unused] { g_object_unref(unused); });
      }) {}

void PageReply::send(const std::string& answer) {
  WebKitUserMessage* reply = webkit_user_message_new(kChannel, g_variant_new_string(answer.c_str()));
  webkit_user_message_send_reply(message_.get(), reply);
  // This copy lets go once it has answered and must not send again; other copies still hold the
  // message.
  message_.reset();
}

}  // namespace tulvik::gtk
