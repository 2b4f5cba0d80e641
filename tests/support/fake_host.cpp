/*
 * Stands in for the desktop by keeping, under one mutex, what the program asked for and the
 * handlers it installed. Handlers and queued work are taken out under the lock but run after it is
 * released, because they may call back into the host and the mutex is not recursive. Commands go
 * through `invoke`, which gives `dispatch_command` an invocation whose reply fills a
 * `PendingReply` with a mutex of its own. Emitted events and exits wake the wait functions through
 * a shared condition variable.
 */
#include "support/fake_host.hpp"

#include <fmt/format.h>

namespace tulvik::testing {

std::optional<Result<nlohmann::json>> PendingReply::wait(std::chrono::seconds deadline) {
  std::unique_lock lock(mutex_);
  // The result of the wait is not needed: after a timeout `answer_` is still empty, which is the
  // nullopt the caller gets.
  cv_.wait_for(lock, deadline, [this] { return answer_.has_value(); });
  return answer_;
}

bool PendingReply::answered() const {
  std::lock_guard lock(mutex_);
  return answer_.has_value();
}

std::string PendingReply::answer_text() const {
  std::lock_guard lock(mutex_);
  return answer_text_;
}

int PendingReply::answer_count() const {
  std::lock_guard lock(mutex_);
  return count_;
}

// `app_data_dir_` stays empty here, so `app_data_dir()` fails until a test sets a folder.
FakeHost::FakeHost() : resource_dir_(std::filesystem::path(TULVIK_BINARY_DIR) / "resources") {
  windows_.emplace("main", false);
}

FakeHost::~FakeHost() { state.background.request_stop(); }

// Takes no lock of its own: callers pass a guarded failure text and must already hold `mutex_`.
// The texts start empty, so calls succeed until a test sets one.
Result<void> FakeHost::outcome(const std::string& failure) {
  if (failure.empty()) return {};
  return fail(failure);
}

bool FakeHost::has_window(std::string_view label) {
  std::lock_guard lock(mutex_);
  // The map's `std::less<>` lets a string_view be looked up without building a string.
  return windows_.find(label) != windows_.end();
}

Result<void> FakeHost::window_action(std::string_view label, WindowAction action) {
  std::lock_guard lock(mutex_);
  // Recorded before any check, so a test also sees actions on missing windows and those made to
  // fail.
  window_calls_.push_back({std::string(label), action});
  auto it = windows_.find(label);
  if (it == windows_.end()) return fail(fmt::format("window {} not found", label));
  if (!window_failure_.empty()) return fail(window_failure_);
  // Only Show and Hide change the visibility that `is_visible` answers; other actions are just
  // recorded.
  if (action == WindowAction::Show) it->second = true;
  if (action == WindowAction::Hide) it->second = false;
  return {};
}

Result<void> FakeHost::create_window(const WindowSpec& spec) {
  std::lock_guard lock(mutex_);
  // A spec refused for its duplicate label is recorded too, so this list can be longer than the
  // set of windows.
  created_windows_.push_back(spec);
  if (windows_.find(spec.label) != windows_.end()) {
    return fail(fmt::format("a window with the label `{}` already exists", spec.label));
  }
  windows_.emplace(spec.label, spec.visible);
  return {};
}

Result<void> FakeHost::open_url(std::string_view url) {
  std::lock_guard lock(mutex_);
  opened_urls_.emplace_back(url);
  return outcome(open_url_failure_);
}

Result<void> FakeHost::notify(std::string_view title, std::string_view body) {
  std::lock_guard lock(mutex_);
  notifications_.push_back({std::string(title), std::string(body)});
  return outcome(notify_failure_);
}

Result<void> FakeHost::create_tray_icon(TrayIconSpec spec) {
  if (auto checked = check_tray_icon(spec); !checked) return checked;
  std::lock_guard lock(mutex_);
  if (!tray_failure_.empty()) return fail(tray_failure_);
  for (const TrayIconSpec& icon : tray_icons_) {
    if (icon.id == spec.id) return fail(fmt::format("a tray icon `{}` already exists", spec.id));
  }
  // Only an accepted icon gets here, so `tray_icons()` holds no refused ones and the ids in it
  // stay unique.
  tray_icons_.push_back(std::move(spec));
  return {};
}

void FakeHost::on_open_url(OpenUrlHandler handler) {
  std::lock_guard lock(mutex_);
  open_url_handler_ = std::move(handler);
}

void FakeHost::exit(int code) {
  {
    std::lock_guard lock(mutex_);
    exit_codes_.push_back(code);
  }
  // Notifying after the lock is released lets the woken thread take the mutex at once.
  cv_.notify_all();
}

bool FakeHost::has_tray_host() {
  std::lock_guard lock(mutex_);
  return tray_host_;
}

void FakeHost::on_tray_host_change(TrayHostHandler handler) {
  std::lock_guard lock(mutex_);
  tray_host_handler_ = std::move(handler);
}

void FakeHost::set_tray_host(bool present) {
  TrayHostHandler handler;
  {
    std::lock_guard lock(mutex_);
    // Only a change is reported: on a new host, where `tray_host_` is true, `set_tray_host(true)`
    // ends here.
    if (tray_host_ == present) return;
    tray_host_ = present;
    handler = tray_host_handler_;
  }
  if (handler) handler(*this, present);
}

Error FakeHost::restart() {
  {
    std::lock_guard lock(mutex_);
    // Counted before the failure is looked at, so `restart_count()` includes restarts that were
    // made to fail.
    ++restarts_;
    if (!restart_failure_.empty()) return fail(restart_failure_);
  }
  throw Restarted{};
}

Result<std::filesystem::path> FakeHost::app_data_dir() {
  std::lock_guard lock(mutex_);
  if (app_data_dir_.empty()) return fail("app data dir unresolved");
  return app_data_dir_;
}

Result<std::filesystem::path> FakeHost::resource_dir() {
  std::lock_guard lock(mutex_);
  if (resource_dir_.empty()) return fail("resource dir unresolved");
  return resource_dir_;
}

void FakeHost::post_to_main(std::function<void()> fn) {
  std::lock_guard lock(mutex_);
  posted_.push_back(std::move(fn));
}

int FakeHost::run_posted() {
  int ran = 0;
  for (;;) {
    std::vector<std::function<void()>> batch;
    {
      std::lock_guard lock(mutex_);
      // The swap empties the queue in one step, so work that runs below can post more without
      // touching the batch being walked. With two functions queued, the first of which posts a
      // third, the passes run 2, 1 and 0 functions and the answer is 3. Work that posts itself
      // again each time would keep this loop going.
      batch.swap(posted_);
    }
    if (batch.empty()) return ran;
    for (auto& fn : batch) {
      fn();
      ++ran;
    }
  }
}

Result<void> FakeHost::emit_checked(std::string_view event, const nlohmann::ordered_json& payload) {
  Result<void> result;
  {
    std::lock_guard lock(mutex_);
    // The payload is kept in two forms because `nlohmann::json` sorts object members by name,
    // while the dumped text keeps the order in which they were written.
    events_.push_back({std::string(event), nlohmann::json(payload), payload.dump()});
    result = outcome(emit_failure_);
  }
  cv_.notify_all();
  return result;
}

std::pair<Invocation, std::shared_ptr<PendingReply>> FakeHost::make_invocation(std::string command,
                                                                               nlohmann::json args) {
  auto pending = std::make_shared<PendingReply>();
  // The sender shares ownership of `pending`, so an answer may arrive after the caller has let go
  // of its pointer.
  auto reply = std::make_shared<Reply>([pending](Result<Answer> answer) {
    {
      std::lock_guard lock(pending->mutex_);
      ++pending->count_;
      // The first answer stays and later ones only raise the count: answers A and then B leave A
      // with a count of 2. An error leaves `answer_text_` empty.
      if (!pending->answer_) {
        if (answer) {
          pending->answer_text_ = answer->dump();
          pending->answer_ = nlohmann::json(*answer);
        } else {
          pending->answer_ = answer.take_error();
        }
      }
    }
    pending->cv_.notify_all();
  });
  return {Invocation{std::move(command), std::move(args), std::move(reply)}, pending};
}

std::shared_ptr<PendingReply> FakeHost::invoke(std::string command, nlohmann::json args) {
  // `command` is copied, not moved, because the message for an unknown name needs it below.
  auto [invocation, pending] = make_invocation(command, std::move(args));
  // The reply is copied out first, as the invocation is moved away in the next call.
  auto reply = invocation.reply;
  if (!dispatch_command(*this, state, std::move(invocation))) {
    reply->send(fail(fmt::format("Command {} not found", command)));
  }
  return pending;
}

std::vector<EmittedEvent> FakeHost::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<EmittedEvent> FakeHost::events_named(std::string_view name) const {
  std::lock_guard lock(mutex_);
  std::vector<EmittedEvent> named;
  for (const auto& e : events_) {
    if (e.name == name) named.push_back(e);
  }
  return named;
}

std::vector<WindowCall> FakeHost::window_calls() const {
  std::lock_guard lock(mutex_);
  return window_calls_;
}

std::vector<WindowSpec> FakeHost::created_windows() const {
  std::lock_guard lock(mutex_);
  return created_windows_;
}

std::vector<std::string> FakeHost::opened_urls() const {
  std::lock_guard lock(mutex_);
  return opened_urls_;
}

std::vector<ShownNotification> FakeHost::notifications() const {
  std::lock_guard lock(mutex_);
  return notifications_;
}

std::vector<int> FakeHost::exit_codes() const {
  std::lock_guard lock(mutex_);
  return exit_codes_;
}

int FakeHost::restart_count() const {
  std::lock_guard lock(mutex_);
  return restarts_;
}

bool FakeHost::is_visible(std::string_view label) const {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  // A window that does not exist counts as not visible.
  return it != windows_.end() && it->second;
}

std::vector<TrayIconSpec> FakeHost::tray_icons() const {
  std::lock_guard lock(mutex_);
  return tray_icons_;
}

bool FakeHost::has_open_url_handler() const {
  std::lock_guard lock(mutex_);
  return static_cast<bool>(open_url_handler_);
}

bool FakeHost::choose_tray_item(std::string_view tray_id, std::string_view item_id) {
  MenuEventHandler handler;
  {
    std::lock_guard lock(mutex_);
    for (const TrayIconSpec& icon : tray_icons_) {
      if (icon.id == tray_id) handler = icon.on_menu_event;
    }
  }
  // An icon that was created without a handler answers false too, just like a missing icon.
  if (!handler) return false;
  handler(*this, item_id);
  return true;
}

bool FakeHost::open_urls(std::string_view payload) {
  OpenUrlHandler handler;
  {
    std::lock_guard lock(mutex_);
    handler = open_url_handler_;
  }
  if (!handler) return false;
  handler(*this, payload);
  return true;
}

bool FakeHost::wait_for_events(std::string_view name, size_t count, std::chrono::seconds deadline) {
  std::unique_lock lock(mutex_);
  // The whole record is counted at each wake-up, so events emitted before this call count as well,
  // and a `count` of 0 is met at once.
  return cv_.wait_for(lock, deadline, [&] {
    size_t seen = 0;
    for (const auto& e : events_) seen += e.name == name ? 1 : 0;
    return seen >= count;
  });
}

bool FakeHost::wait_for_exit(std::chrono::seconds deadline) {
  std::unique_lock lock(mutex_);
  // An exit recorded before this call ends the wait immediately.
  return cv_.wait_for(lock, deadline, [&] { return !exit_codes_.empty(); });
}

// The text applies to every later emit until it is replaced, and an empty one restores success.
// The other setters of failure texts work the same way.
void FakeHost::fail_emit(std::string text) {
  std::lock_guard lock(mutex_);
  emit_failure_ = std::move(text);
}

void FakeHost::fail_window_actions(std::string text) {
  std::lock_guard lock(mutex_);
  window_failure_ = std::move(text);
}

void FakeHost::fail_open_url(std::string text) {
  std::lock_guard lock(mutex_);
  open_url_failure_ = std::move(text);
}

void FakeHost::fail_notify(std::string text) {
  std::lock_guard lock(mutex_);
  notify_failure_ = std::move(text);
}

void FakeHost::fail_tray(std::string text) {
  std::lock_guard lock(mutex_);
  tray_failure_ = std::move(text);
}

void FakeHost::fail_restart(std::string text) {
  std::lock_guard lock(mutex_);
  restart_failure_ = std::move(text);
}

void FakeHost::set_app_data_dir(std::filesystem::path dir) {
  std::lock_guard lock(mutex_);
  app_data_dir_ = std::move(dir);
}

void FakeHost::set_resource_dir(std::filesystem::path dir) {
  std::lock_guard lock(mutex_);
  resource_dir_ = std::move(dir);
}

void FakeHost::remove_window(std::string_view label) {
  std::lock_guard lock(mutex_);
  // Found with the string_view and then erased by iterator, which needs no string for the key; an
  // unknown label is ignored.
  auto it = windows_.find(label);
  if (it != windows_.end()) windows_.erase(it);
}

}  // namespace tulvik::testing
