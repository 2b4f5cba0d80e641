#include <atomic>
#include <stop_token>

#include <gtest/gtest.h>

#include "features/account/auth.hpp"
#include "features/journal/journal_sync.hpp"
#include "state/app_state.hpp"
#include "support/file_helpers.hpp"
#include "platform/runtime.hpp"
#include "support/sync_fixture.hpp"
#include "support/timing.hpp"
#include "support/wait_until.hpp"

namespace tulvik {
namespace {

using nlohmann::json;

// The loop gets a host of its own that shares the fixture's session store.
class NotesSyncLoop : public testing::SyncTest {
 protected:
  NotesSyncLoop() {
    fast.notes_sync_first = Millis(10);
    fast.notes_sync_interval = Millis(30);
    loop_host.set_app_data_dir(home / "app-data");
    loop_host.configured.web_base_url = service.base_url();
  }
  // Every test starts the loop; its end stops it and waits until it has returned.
  ~NotesSyncLoop() override {
    stop.request_stop();
    EXPECT_TRUE(testing::wait_until([&] { return ended.load(); })) << "the stop did not end the loop";
  }

  void start() {
    spawn("notes-sync", [this] {
      notes_sync_loop(loop_host, loop_host.state, fast, stop.get_token());
      ended = true;
    });
  }

  json status() {
    const json no_args = json::object();
    return *sync_status(loop_host, loop_host.state, CommandArgs("sync_status", no_args));
  }

  Timing fast;
  testing::FakeHost loop_host;
  std::stop_source stop;
  std::atomic<bool> ended{false};
};

TEST_F(NotesSyncLoop, LoopRunsPassesAfterEachOtherAndRecordsTheirOutcome) {
  service.put_note("u1/a.md", "A", "2026-03-01T10:00:00+00:00");
  start();

  ASSERT_TRUE(testing::wait_until([&] { return status()["last_sync"].is_string(); }));
  EXPECT_EQ(testing::read_text(journal() / "a.md"), "A");
  ASSERT_TRUE(testing::wait_until([&] { return requests("GET", "/api/notes/list").size() >= 3; }));

  // A failed pass shows its error and keeps the time of the last success.
  sign_out();
  ASSERT_TRUE(testing::wait_until([&] { return status()["status"] == "error: no auth session"; }));
  EXPECT_TRUE(status()["last_sync"].is_string());
}

}  // namespace
}  // namespace tulvik
