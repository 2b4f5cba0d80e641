/*
 * Keeps one JSON object in memory under a single mutex and writes it back to its file. `set` and
 * `remove` end in `changed`, which marks the values unsaved, moves the due time and starts a task
 * when none is waiting. That task and `save` both write through `save_locked`, with the mutex
 * held.
 */
#include "store/store.hpp"

#include <system_error>

#include <fmt/format.h>

#include "host/host.hpp"
#include "platform/files.hpp"
#include "support/json_record.hpp"
#include "platform/runtime.hpp"
#include "support/text.hpp"

namespace tulvik {

namespace fs = std::filesystem;

namespace {

constexpr fs::perms kOwnerOnly = fs::perms::owner_read | fs::perms::owner_write;

// The file's values: none when it does not exist, else its one JSON object.
Result<nlohmann::json> read_values(const fs::path& path) {
  // A failed check must not pass for a missing file: the store would open empty and its next save
  // could replace the content.
  std::error_code error;
  bool exists = fs::exists(path, error);
  if (error) return fail(os_error_text(error.value()));
  if (!exists) return nlohmann::json::object();
  auto text = platform::read_file(path);
  if (!text) return text.take_error();
  auto values = parse_json(*text);
  if (!values) return values.take_error();
  // Lookups by key need an object; a file holding `[1]` parses but fails here with "invalid type:
  // sequence, expected a map".
  if (!values->is_object())
    return fail(fmt::format("invalid type: {}, expected a map", describe_json_value(*values)));
  return values;
}

}  // namespace

Result<std::shared_ptr<Store>> Store::open(Host& host, std::string_view file_name) {
  auto dir = host.app_data_dir();
  if (!dir) return dir.take_error();
  fs::path path = *dir / file_name;
  platform::remove_stale_temporaries_of(path);
  auto values = read_values(path);
  if (!values) return values.take_error();
  return std::shared_ptr<Store>(
      new Store(std::move(path), std::move(*values), host.settings().timing.store_autosave));
}

Store::Store(fs::path path, nlohmann::json values, std::chrono::milliseconds autosave_delay)
    : path_(std::move(path)), autosave_delay_(autosave_delay), values_(std::move(values)) {}

std::optional<nlohmann::json> Store::get(std::string_view key) const {
  std::lock_guard lock(mutex_);
  auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  return *it;
}

void Store::set(const std::string& key, nlohmann::json value) {
  std::lock_guard lock(mutex_);
  values_[key] = std::move(value);
  changed();
}

bool Store::remove(std::string_view key) {
  std::lock_guard lock(mutex_);
  auto it = values_.find(key);
  if (it == values_.end()) return false;
  values_.erase(it);
  changed();
  return true;
}

Result<void> Store::save() {
  std::lock_guard lock(mutex_);
  return save_locked();
}

Result<void> Store::save_locked() {
  std::error_code error;
  fs::create_directories(path_.parent_path(), error);
  if (error) return fail(os_error_text(error.value()));
  // `replace` turns invalid UTF-8 into U+FFFD, where the default handler would throw.
  std::string text = values_.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
  auto written = platform::write_file_atomic(path_, text, kOwnerOnly);
  // After a failure the flag stays set, so a pending automatic save tries again.
  if (written) dirty_ = false;
  return written;
}

void Store::changed() {
  dirty_ = true;
  autosave_due_ = std::chrono::steady_clock::now() + autosave_delay_;
  if (autosave_pending_) return;
  autosave_pending_ = true;
  // The captured pointer keeps the store alive until the task has run.
  spawn("store-autosave", [self = shared_from_this()] { self->run_autosave(); });
}

// Waits until no change has come for the autosave delay, then saves what is unsaved. A failed
// automatic save is not reported: the program saves explicitly wherever it must know.
void Store::run_autosave() {
  std::unique_lock lock(mutex_);
  // The lock is released during the sleep so that callers can go on, then the due time is read
  // again: with a 100 ms delay, changes at 0 and 60 ms give one save at about 160 ms.
  for (auto now = std::chrono::steady_clock::now(); now < autosave_due_;
       now = std::chrono::steady_clock::now()) {
    auto wait = autosave_due_ - now;
    lock.unlock();
    sleep_for(wait);
    lock.lock();
  }
  // Cleared in the same hold of the lock as the last due check, so a later change starts a new
  // task.
  autosave_pending_ = false;
  if (dirty_) (void)save_locked();
}

}  // namespace tulvik
