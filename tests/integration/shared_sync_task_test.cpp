#include "features/shared_sync/shared_sync.hpp"

#include <atomic>
#include <stop_token>

#include <gtest/gtest.h>

#include "features/shared_sync/shared_sync_index.hpp"
#include "features/shared_sync/shared_sync_push.hpp"
#include "support/file_helpers.hpp"
#include "platform/runtime.hpp"
#include "support/stderr_capture.hpp"
#include "support/sync_fixture.hpp"
#include "support/timing.hpp"
#include "support/wait_until.hpp"

namespace tulvik {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::write_text;

// The task, its watcher and its push task get a host that is never destroyed, as the push task may
// still be ending when the test has ended; it shares the fixture's session store. Only the first cycle
// runs within a test.
class SharedSyncTask : public testing::SyncTest {
 protected:
  SharedSyncTask() {
    fast.shared_sync_first = Millis(10);
    fast.shared_sync_interval = std::chrono::hours(1);
    // Long enough that writes made one after another fall within it also on a busy machine.
    fast.shared_push_quiet = Millis(1000);
    *lock_shared_index() = {};
    clear_synced_content();
    task_host.set_app_data_dir(home / "app-data");
    task_host.configured.web_base_url = service.base_url();
    service.add_entity("e1", "team");
    service.add_project({"p1", "plan", "e1", true});
    service.put_file("p1", {"f1", "notes.md", "pulled", "2026-03-01T10:00:00+00:00"});
  }

  // Every test starts the task; its end stops it and waits until it has returned.
  ~SharedSyncTask() override {
    stop.request_stop();
    EXPECT_TRUE(testing::wait_until([&] { return ended.load(); })) << "the stop did not end the task";
  }

  void start() {
    spawn("shared-sync", [this] {
      shared_sync_task(task_host, fast, stop.get_token());
      ended = true;
    });
  }
  bool logged(const std::string& line) {
    return testing::wait_until([&] { return log.text().find(line + "\n") != std::string::npos; });
  }
  fs::path plan() const { return shared() / "team" / "plan"; }

  Timing fast;
  testing::FakeHost& task_host = *new testing::FakeHost;
  testing::StderrCapture log;
  std::stop_source stop;
  std::atomic<bool> ended{false};
};

TEST_F(SharedSyncTask, PullsThenWatchesAndPushesEachBurstOfEditsOnce) {
  start();
  ASSERT_TRUE(logged("[shared-sync] cycle ok: 1 files downloaded"));
  ASSERT_TRUE(logged("[shared-sync] fs watcher started"));
  EXPECT_LT(log.text().find("cycle ok"), log.text().find("fs watcher started"));

  const fs::path notes = plan() / "notes.md";
  write_text(notes, "one");
  write_text(notes, "two");
  write_text(notes, "three");
  ASSERT_TRUE(logged("[shared-sync] pushed: " + notes.string()));
  auto patches = requests("PATCH", "/api/projects/p1/files/f1");
  ASSERT_EQ(patches.size(), 1u);
  EXPECT_EQ(json::parse(patches[0].body)["content"], "three");

  put(plan() / "sub" / "new.md", "fresh");
  ASSERT_TRUE(logged("[shared-sync] created: " + (plan() / "sub" / "new.md").string()));
  EXPECT_EQ(json::parse(requests("POST", "/api/projects/p1/files").at(0).body)["path"], "sub/new.md");

  // The index still holds the time of the pull, which the web service has moved on from.
  write_text(notes, "four");
  ASSERT_TRUE(logged("[shared-sync] conflict on " + notes.string() + ", stashed local copy"));
  put(shared() / "team" / "local-only" / "x.md", "x");
  ASSERT_TRUE(logged("[shared-sync] push: unknown namespace team/local-only (next cycle will sync)"));

  EXPECT_EQ(requests("PATCH", "/api/projects/p1/files/f1").size(), 2u);
  EXPECT_EQ(requests("POST", "/api/projects/p1/files").size(), 1u);
  EXPECT_EQ(testing::read_text(notes), "four");
  EXPECT_EQ(log.text().find("failed"), std::string::npos) << log.text();
}

// A cycle that the page starts leaves a save that waits to be pushed as it is, though a colleague's
// newer copy is on the web service and nothing tells it that the save was never sent (the file was
// there before the program started).
TEST_F(SharedSyncTask, ACycleThePageStartsLeavesASaveThatWaitsToBePushed) {
  const fs::path notes = plan() / "notes.md";
  put(notes, "my words");
  std::shared_ptr<PendingChanges> pending = start_shared_watcher(task_host, std::chrono::hours(1), stop.get_token());
  ended = true;  // only the watcher and its push task run, and they end with the stop
  ASSERT_TRUE(pending);
  write_text(notes, "my newer words");
  ASSERT_TRUE(testing::wait_until([&] { return pending->holds(notes); }));
  service.put_file("p1", {"f1", "notes.md", "a colleague's words", "2100-01-01T00:00:00+00:00"});
  EXPECT_EQ(answer("shared_sync_trigger"), json(0));
  EXPECT_EQ(testing::read_text(notes), "my newer words");
}

TEST_F(SharedSyncTask, ThePullsOwnWritesAreNotPushedBack) {
  start();
  ASSERT_TRUE(logged("[shared-sync] fs watcher started"));
  // A newer copy on the web service, pulled while the watcher runs.
  service.put_file("p1", {"f1", "notes.md", "changed on the web", "2100-01-01T00:00:00+00:00"});
  EXPECT_EQ(answer("shared_sync_trigger"), json(1));
  EXPECT_EQ(testing::read_text(plan() / "notes.md"), "changed on the web");

  // A later edit of a file whose path sorts after: the push task takes files in their quiet order and
  // then by path, so once this one is sent a push of the pulled file would have been sent before it.
  put(plan() / "zz.md", "mine");
  ASSERT_TRUE(logged("[shared-sync] created: " + (plan() / "zz.md").string()));
  EXPECT_TRUE(requests("PATCH", "/api/projects/p1/files/f1").empty());
  EXPECT_EQ(log.text().find("[shared-sync] pushed: "), std::string::npos) << log.text();
}

TEST_F(SharedSyncTask, WithoutASessionTheCycleIsSilentAndTheWatcherStillStarts) {
  sign_out();
  start();
  ASSERT_TRUE(logged("[shared-sync] fs watcher started"));
  put(plan() / "notes.md", "local");
  ASSERT_TRUE(logged("[shared-sync] push: unknown namespace team/plan (next cycle will sync)"));
  EXPECT_EQ(log.text().find("cycle failed"), std::string::npos) << log.text();
}

TEST_F(SharedSyncTask, AFailedCycleIsLogged) {
  service.web().respond("GET", "/api/families", {500, ""});
  start();
  ASSERT_TRUE(logged("[shared-sync] cycle failed: http: /api/families 500 Internal Server Error"));
  ASSERT_TRUE(logged("[shared-sync] fs watcher started"));
}

}  // namespace
}  // namespace tulvik
