// Every delay and interval of the program, in one record. The defaults are the product's values. The
// program's settings hold the record in force (host/settings.hpp); tests build their own with shorter
// ones and hand it to the code under test.
#pragma once

#include <chrono>

namespace tulvik {

using Millis = std::chrono::milliseconds;

struct Timing {
  // Journal sync loop: first pass, then the wait after each pass.
  Millis notes_sync_first{3000};
  Millis notes_sync_interval{30000};
  // Shared-project sync task: first cycle, then the wait after each cycle.
  Millis shared_sync_first{10000};
  Millis shared_sync_interval{60000};
  // Shared-project push: quiet period of a changed file and the pass period.
  Millis shared_push_quiet{2000};
  // Update checks started by setup and by the tray.
  Millis update_check_delay{8000};
  // Bridge: presence heartbeat period, Realtime reconnect delay, Phoenix heartbeat period.
  Millis presence_interval{30000};
  Millis realtime_reconnect{5000};
  Millis phoenix_heartbeat{30000};
  // Bridge: total time-out of one presence request (a heartbeat or the delete).
  Millis presence_timeout{10000};
  // Remote jobs: the delta merge tick.
  Millis job_delta_tick{120};
  // Key-value store: automatic save after a change.
  Millis store_autosave{100};
  // Chat relay start: probe time-out and pause between probes.
  Millis relay_probe_timeout{400};
  Millis relay_probe_pause{500};
  // Voice daemon: total time-out of one request.
  Millis voice_timeout{1500};
  // Journal sync and shared-project pull and push: total time-out of one request.
  Millis sync_request_timeout{60000};
  // Stopping a child process: how long its process group has after SIGTERM before SIGKILL.
  Millis child_stop_grace{2000};
  // Main window: the wait between its loads of the web service while the unreachable page shows, and
  // how long a load of the service may go without an answer before that page shows.
  Millis unreachable_retry{30000};
  Millis unreachable_load_timeout{30000};
};

}  // namespace tulvik
