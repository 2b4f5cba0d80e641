// AppState: the program's one record of state, created empty at start-up and kept until exit. Each of
// its six parts has its own lock; nobody locks the record as a whole; the stop source of the background
// tasks needs none. The parts held through shared
// handles may be kept by long-running tasks. The only code that holds two parts at once is the
// `sync_status` command, which takes `sync_state` and then `last_sync`.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>

#include "state/guarded.hpp"
#include "state/records.hpp"

namespace tulvik {

namespace platform {
class Child;
}

// Request id to the Claude Code child started for it by `claude_stream_start`.
struct ClaudeStreamMap {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<platform::Child>> children;
};

struct SharedBridgeState {
  std::shared_mutex lock;
  BridgeState value;
  // Held for the whole of each presence request (heartbeat or delete), and taken before `lock` when
  // both are needed. It orders the loop's heartbeats against the delete of `bridge_stop`, so that a
  // heartbeat cycle that copied the configuration before a stop cannot re-create the row afterwards.
  std::mutex presence;
};

struct AppState {
  std::shared_ptr<ClaudeStreamMap> claude_streams = std::make_shared<ClaudeStreamMap>();
  std::shared_ptr<SharedBridgeState> bridge_state = std::make_shared<SharedBridgeState>();
  std::shared_ptr<Guarded<UpdateStatus>> update_status = std::make_shared<Guarded<UpdateStatus>>();
  std::shared_ptr<Guarded<std::shared_ptr<platform::Child>>> relay_child =
      std::make_shared<Guarded<std::shared_ptr<platform::Child>>>();
  Guarded<std::optional<UtcTime>> last_sync;
  Guarded<NotesSyncState> sync_state;
  // The background tasks that setup starts (the journal sync loop and the shared-project sync) hold its
  // token; the exit steps request the stop that ends them.
  std::stop_source background;
};

}  // namespace tulvik
