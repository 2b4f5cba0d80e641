/*
 * Keeps the windows by label and carries traffic between them, the host and the pages. Requests
 * check or reserve a label under the mutex, then queue the GTK work on the main thread, where the
 * window is looked up again because it may have gone. Page calls travel the other way: they are
 * parsed, given an origin and a reply, and passed to the invoke handler, whose answer returns
 * through the main queue. The lock covers only the map, never window code or handlers.
 */
#include "host/gtk/window_set.hpp"

#include <fmt/format.h>

#include "host/app_builder.hpp"
#include "host/gtk/main_loop_watch.hpp"
#include "host/page_messages.hpp"

namespace tulvik::gtk {

namespace {

// How long the main loop looks for what follows a page's call before it sleeps: the answer of a task
// that a worker runs at once, or the page's next call when it awaits each answer before the next call,
// which comes a round trip later.
constexpr std::chrono::microseconds kNextCallWatch{500};

bool is_own_content(std::string_view url) {
  return url.substr(0, kOwnContentOrigin.size()) == kOwnContentOrigin &&
         (url.size() == kOwnContentOrigin.size() || url[kOwnContentOrigin.size()] == '/');
}

}  // namespace

WindowSet::WindowSet(Host& host, HostServices& services, MainQueue& main, const std::vector<std::string>& scripts,
                     WindowEventHandler on_window_event, InvokeHandler invoke)
    : host_(host),
      services_(services),
      main_(main),
      scripts_(scripts),
      on_window_event_(std::move(on_window_event)),
      invoke_(std::move(invoke)) {}

// Also true for a label that create has reserved but build has not filled yet; find returns null
// for such a label.
bool WindowSet::has(std::string_view label) {
  std::lock_guard lock(mutex_);
  return windows_.find(label) != windows_.end();
}

// The pointer leaves the lock, so it is good only while the window is not destroyed; on_destroyed
// is what deletes it.
WebWindow* WindowSet::find(std::string_view label) {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second.get();
}

Result<void> WindowSet::act(std::string_view label, WindowAction action) {
  if (!has(label)) return fail(fmt::format("window not found: {}", label));
  // The label is copied into the task because the caller's view may be gone when it runs. Success
  // therefore means that the label was known, not that the action has happened.
  main_.run_on_main([this, label = std::string(label), action] { apply_action(label, action); });
  return {};
}

void WindowSet::apply_action(std::string_view label, WindowAction action) {
  WebWindow* found = find(label);
  if (found == nullptr) return;
  GtkWindow* window = found->gtk_window();
  switch (action) {
    case WindowAction::Show:
      gtk_widget_show(GTK_WIDGET(window));
      break;
    case WindowAction::Hide:
      gtk_widget_hide(GTK_WIDGET(window));
      break;
    case WindowAction::Unminimize:
      gtk_window_deiconify(window);
      break;
    case WindowAction::Focus:
      gtk_window_present(window);
      break;
  }
}

Result<void> WindowSet::create(const WindowSpec& spec) {
  {
    std::lock_guard lock(mutex_);
    // An empty entry reserves the label at once. Of two quick calls for "chat", the second fails
    // even if the first window is not built yet.
    if (!windows_.try_emplace(spec.label).second) {
      return fail(fmt::format("a window with the label `{}` already exists", spec.label));
    }
  }
  main_.run_on_main([this, spec] { build(spec); });
  return {};
}

void WindowSet::build(const WindowSpec& spec) {
  // Built outside the lock, because construction runs GTK and WebKit code whose signals can lead
  // back to methods that take the same mutex.
  auto window = std::make_unique<WebWindow>(*this, context_, spec, scripts_, host_.settings().timing);
  std::lock_guard lock(mutex_);
  windows_[spec.label] = std::move(window);
}

void WindowSet::listen(std::string_view label, std::string_view event, int64_t handler) {
  if (WebWindow* window = find(label)) window->add_listener(std::string(event), handler);
}

void WindowSet::unlisten(std::string_view label, std::string_view event, int64_t handler) {
  if (WebWindow* window = find(label)) window->remove_listener(std::string(event), handler);
}

void WindowSet::deliver_event(std::string_view event, const nlohmann::ordered_json& payload) {
  std::string script = event_script(event, payload);
  // Pointers are gathered under the lock and used after it, so evaluating scripts does not hold up
  // other users of the map. Reserved entries without a window are skipped.
  std::vector<WebWindow*> built;
  {
    std::lock_guard lock(mutex_);
    for (auto& [label, window] : windows_) {
      if (window) built.push_back(window.get());
    }
  }
  for (WebWindow* window : built) {
    // The page number is read at the moment of sending, so the event goes to the page that
    // registered the listener.
    if (window->listens_to(event)) window->evaluate(window->page(), script);
  }
}

void WindowSet::on_close_requested(WebWindow& window, bool* keep_open) {
  WindowEvent event{WindowEventKind::CloseRequested, window.label()};
  // The handler decides before it returns, by setting prevent_close, as GTK needs the answer
  // within the delete signal.
  if (on_window_event_) on_window_event_(host_, event);
  *keep_open = event.prevent_close;
}

void WindowSet::on_destroyed(const std::string& label) {
  // Takes the window out of the map under the lock but deletes it after, so its destructor runs
  // unlocked. The event comes last, when the label is already free and the handler may create a
  // window under it again.
  std::unique_ptr<WebWindow> gone;
  {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(label);
    if (it != windows_.end()) {
      gone = std::move(it->second);
      windows_.erase(it);
    }
  }
  gone.reset();
  WindowEvent event{WindowEventKind::Destroyed, label};
  if (on_window_event_) on_window_event_(host_, event);
}

void WindowSet::on_page_call(WebWindow& window, std::string_view message, PageReply page_reply) {
  std::optional<PageCall> call = read_page_call(message);
  // Without a readable call there is no callback to answer; page_reply ends here and the page's
  // message fails.
  if (!call) return;
  auto reply = std::make_shared<Reply>(
      [this, label = window.label(), page_reply, callback = call->callback](Result<Answer> answer) {
        // The answer may come after this function has returned, so the label is captured in place
        // of the window and looked up again on the main thread. If the window is gone, the reply
        // is dropped unsent.
        main_.run_on_main([this, label, page_reply, text = answer_message(callback, answer)]() mutable {
          if (find(label) != nullptr) page_reply.send(text);
        });
      });
  // Here the callback was readable but the request was not, so the page gets the error as its
  // answer.
  if (!call->request) {
    reply->send(call->request.take_error());
    return;
  }
  // The origin is judged by the committed address, not by one still loading, and is fixed now, so
  // a later navigation does not change it for this call.
  CallOrigin origin{window.label(), window.label(), is_own_content(window.page_url()), window.page_url()};
  invoke_(host_, services_, origin,
          Invocation{std::move(call->request->command), std::move(call->request->args), std::move(reply)});
  watch_main_loop(kNextCallWatch);
}

}  // namespace tulvik::gtk
