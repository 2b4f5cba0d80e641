// The key-value store service: named JSON values kept in a file of the application-data folder.
//
// A store is opened by a bare file name ("auth.json") and lives in Host::app_data_dir(). The file holds
// one JSON object, its members being the keys. Opening reads the file as it is: a missing file is an
// empty store; a file that cannot be read, or is not one JSON object, fails the open with the reader's
// text and is not touched.
//
// Changes stay in memory until saved. `save` writes the file at once; besides, every change schedules
// an automatic save `store_autosave` of the host's settings (as they were at the open) after the last
// change, which writes only what no save has written yet. A save replaces the file whole (temporary
// file in the same folder, flushed, renamed), so a crash or a full disk leaves the old content or the
// new one, never a part; a new file is readable and writable by its owner only (0600), as it may hold
// secrets. The temporary files that a process killed in the middle of a save left beside the file are
// removed when a store of it opens (those of processes that still run stay).
//
// Each open reads the file afresh: two opened stores of one file do not see each other's unsaved
// changes, and the later save wins. Every method is thread-safe.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "support/result.hpp"

namespace tulvik {

class Host;

class Store : public std::enable_shared_from_this<Store> {
 public:
  static Result<std::shared_ptr<Store>> open(Host& host, std::string_view file_name);

  // A copy of the value under `key`.
  std::optional<nlohmann::json> get(std::string_view key) const;
  void set(const std::string& key, nlohmann::json value);
  // Answers whether the key was present.
  bool remove(std::string_view key);

  // Writes the file now, creating the folder when missing. Fails with the system's error text; the
  // file then keeps its earlier content.
  Result<void> save();

 private:
  Store(std::filesystem::path path, nlohmann::json values, std::chrono::milliseconds autosave_delay);

  void changed();  // with mutex_ held
  Result<void> save_locked();
  void run_autosave();

  const std::filesystem::path path_;
  const std::chrono::milliseconds autosave_delay_;
  mutable std::mutex mutex_;
  nlohmann::json values_;  // an object
  bool dirty_ = false;
  bool autosave_pending_ = false;
  std::chrono::steady_clock::time_point autosave_due_;
};

}  // namespace tulvik
