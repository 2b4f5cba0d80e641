// The records kept in AppState that several modules read.
#pragma once

#include <optional>
#include <stop_token>
#include <string>
#include <variant>

#include "support/rfc3339.hpp"

namespace tulvik {

// The updater's status: idle, checking, up to date, downloading a version, or failed.
struct UpdateStatus {
  enum class Kind { Idle, Checking, UpToDate, Downloading, Error };
  Kind kind = Kind::Idle;
  std::string target_version;  // Downloading
  unsigned char percent = 0;   // Downloading, 0 to 100
  std::string message;         // Error
};

// The journal sync's status.
struct NotesSyncState {
  enum class Kind { Idle, Running, Error };
  Kind kind = Kind::Idle;
  std::string error;  // Error
};

// What `bridge_start` was given, plus the bridge version.
struct BridgeConfig {
  std::string user_id;
  std::string device_id;
  std::string device_label;
  std::string bridge_version;
  std::string supabase_url;
  std::string supabase_anon_key;
  std::string access_token;
};

// The bridge: running while a configuration is present.
struct BridgeState {
  std::optional<BridgeConfig> config;
  std::optional<std::string> last_error;
  std::optional<UtcTime> last_heartbeat_at;
  // The current run of the bridge: a new stop source for every `bridge_start` that finds the bridge
  // stopped, stopped by `bridge_stop`. The run's tasks (heartbeat loop, Realtime supervisor) hold its
  // token and end once it is stopped, also when a quick start has put a new configuration in place
  // before they looked again; their waits end early when it is stopped.
  std::stop_source run{std::nostopstate};
};

}  // namespace tulvik
