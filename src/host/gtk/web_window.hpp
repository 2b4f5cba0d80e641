// One window of the host: a GTK window holding a WebKit web view, with the page bridge installed, and
// with the unreachable page when its WindowSpec asks for one (host/gtk/unreachable_page.hpp).
// Main thread only.
//
// The window tracks the URL of the page it has committed and a page number that grows with every new
// document, so that a call is judged by the page that made it and an answer never reaches a later page.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "host/gtk/unreachable_page.hpp"
#include "host/host.hpp"
#include "support/timing.hpp"

namespace tulvik::gtk {

class MainQueue;
class WindowSet;

// A call of the page, waiting for its answer. Main thread only but for copies and their end, which may
// be anywhere. Sent at most once; a call whose last copy ends unanswered fails the page's message,
// which the page bridge passes over.
class PageReply {
 public:
  // `message` is the page's call, as the page bridge sent it; its last copy lets go of it on the main
  // thread of `main`.
  PageReply(MainQueue& main, WebKitUserMessage* message);
  // Hands `answer` to the page bridge as the message's reply, which it passes to the page as it is.
  void send(const std::string& answer);

 private:
  std::shared_ptr<WebKitUserMessage> message_;
};

class WebWindow {
 public:
  // Creates the window (shown only when spec.visible) and starts loading spec.url; its unreachable page
  // takes its retry interval and load time-out from `timing`.
  WebWindow(WindowSet& owner, WebKitWebContext* context, const WindowSpec& spec,
            const std::vector<std::string>& scripts, const Timing& timing);
  ~WebWindow();
  WebWindow(const WebWindow&) = delete;
  WebWindow& operator=(const WebWindow&) = delete;

  const std::string& label() const { return label_; }
  GtkWindow* gtk_window() const { return GTK_WINDOW(window_); }
  // The URL of the committed page, and its number.
  const std::string& page_url() const { return page_url_; }
  uint64_t page() const { return page_; }

  // Evaluates `script` in the page's main world, if `page` is still the current page.
  void evaluate(uint64_t page, const std::string& script);

  // The page's event listeners: handler ids by event name. Emptied with every new page.
  void add_listener(const std::string& event, int64_t handler);
  void remove_listener(const std::string& event, int64_t handler);
  bool listens_to(std::string_view event) const;

 private:
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static void on_destroy(GtkWidget*, gpointer self);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self);
  static void on_uri_changed(GObject*, GParamSpec*, gpointer self);
  static gboolean on_message(WebKitWebView*, WebKitUserMessage* message, gpointer self);

  WindowSet& owner_;
  std::string label_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  std::string page_url_;
  uint64_t page_ = 0;
  bool loading_new_page_ = false;  // between the start of a navigation and its commit
  std::multimap<std::string, int64_t, std::less<>> listeners_;
  std::unique_ptr<UnreachablePage> unreachable_;
};

}  // namespace tulvik::gtk
