// The timing record's defaults: the product's delays and intervals.
#include "support/timing.hpp"

#include <gtest/gtest.h>

namespace tulvik {
namespace {

using namespace std::chrono_literals;

TEST(Timing, TheDefaultsAreTheProductsDelays) {
  struct Case {
    const char* what;
    Millis Timing::*field;
    Millis expected;
  };
  const Case cases[] = {
      {"first journal sync pass after start", &Timing::notes_sync_first, 3s},
      {"wait after each journal sync pass", &Timing::notes_sync_interval, 30s},
      {"first shared-project pull cycle after start", &Timing::shared_sync_first, 10s},
      {"wait after each shared-project pull cycle", &Timing::shared_sync_interval, 60s},
      {"quiet time of a changed shared file, and the push pass period", &Timing::shared_push_quiet, 2s},
      {"update check after start and after the tray's check entry", &Timing::update_check_delay, 8s},
      {"presence heartbeat after the end of each round", &Timing::presence_interval, 30s},
      {"Realtime reconnect after a lost connection", &Timing::realtime_reconnect, 5s},
      {"Phoenix heartbeat period", &Timing::phoenix_heartbeat, 30s},
      {"remote job delta merge tick", &Timing::job_delta_tick, 120ms},
      {"key-value store automatic save after a change", &Timing::store_autosave, 100ms},
      {"chat relay port probe time-out", &Timing::relay_probe_timeout, 400ms},
      {"pause between chat relay port probes", &Timing::relay_probe_pause, 500ms},
      {"total time-out of one voice daemon request", &Timing::voice_timeout, 1500ms},
      {"total time-out of one request of a sync pass or push", &Timing::sync_request_timeout, 60s},
      {"time a stopped child's process group has to end before it is killed", &Timing::child_stop_grace, 2s},
      {"wait between loads of the web service on the unreachable page", &Timing::unreachable_retry, 30s},
      {"time a load of the web service may go unanswered before the unreachable page shows",
       &Timing::unreachable_load_timeout, 30s},
  };
  const Timing defaults;
  for (const Case& c : cases) {
    EXPECT_EQ((defaults.*c.field).count(), c.expected.count()) << c.what;
  }
}

}  // namespace
}  // namespace tulvik
