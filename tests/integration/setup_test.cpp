// The setup hook on the in-memory host: its steps in order, and where a refused tray stops it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "app/app.hpp"
#include "fakes/fake_web_service.hpp"
#include "support/fake_host.hpp"
#include "support/file_helpers.hpp"
#include "platform/runtime.hpp"
#include "support/stderr_capture.hpp"
#include "support/temp_dir.hpp"
#include "support/wait_until.hpp"

namespace tulvik {
namespace {

namespace fs = std::filesystem;
using testing::FakeHost;

// The names of this process's threads: every task runs on a thread named after it.
std::vector<std::string> thread_names() {
  std::vector<std::string> names;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::string name = testing::read_text(task.path() / "comm");
    if (!name.empty() && name.back() == '\n') name.pop_back();
    names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

bool has_thread(const std::string& name) {
  auto names = thread_names();
  return std::find(names.begin(), names.end(), name) != names.end();
}

class Setup : public ::testing::Test {
 protected:
  Setup() {
    setenv("XDG_DATA_HOME", dir_.path().c_str(), 1);
    host_.set_app_data_dir(dir_ / "app");
    // The start-up check asks this feed (answered 404). The background tasks wait beyond the test,
    // where they would outlive the host.
    host_.configured.updater.endpoint = feed_.base_url() + "/latest.json";
    host_.configured.timing = {.notes_sync_first = Millis(3600000),
                               .shared_sync_first = Millis(3600000),
                               .update_check_delay = Millis(3600000)};
  }

  fs::path pid_file() const { return dir_ / "tulvik" / "menubar.pid"; }

  testing::TempDir dir_;
  testing::FakeWebService feed_;
  FakeHost host_;
};

TEST_F(Setup, WritesThePidFileBuildsTheTrayInstallsTheDeepLinkHandlerAndStartsTheCheck) {
  host_.configured.timing.update_check_delay = Millis(10);
  ASSERT_TRUE(setup_app(host_, host_.state));
  EXPECT_TRUE(fs::exists(pid_file()));
  ASSERT_EQ(host_.tray_icons().size(), 1u);
  EXPECT_EQ(host_.tray_icons()[0].id, "tulvik-main-tray");
  ASSERT_TRUE(host_.open_urls(R"(["tulvik://x"])"));
  ASSERT_EQ(host_.events_named("tulvik:deep-link").size(), 1u);
  EXPECT_EQ(host_.events_named("tulvik:deep-link")[0].payload, "tulvik://x");
  // The two sync tasks wait for their first run.
  EXPECT_TRUE(testing::wait_until([] { return has_thread("notes-sync") && has_thread("shared-sync"); }));
  EXPECT_TRUE(testing::wait_until([&] { return feed_.requests_to("/latest.json").size() == 1; }));
  // The check ends with its error status (the feed has no manifest), its last use of the host.
  EXPECT_TRUE(host_.wait_for_events("tulvik:update-status", 2));
  EXPECT_EQ(host_.events_named("tulvik:update-status")[1].payload["kind"], "error");
}

TEST_F(Setup, AnUnwritablePidFileDoesNotStopTheRest) {
  testing::write_text(dir_ / "tulvik", "a file where the folder belongs");
  testing::StderrCapture log;
  ASSERT_TRUE(setup_app(host_, host_.state));
  ASSERT_FALSE(log.lines().empty());
  EXPECT_TRUE(log.lines()[0].starts_with("[menubar-pid] ")) << log.lines()[0];
  EXPECT_EQ(host_.tray_icons().size(), 1u);
  EXPECT_TRUE(host_.has_open_url_handler());
}

TEST_F(Setup, ARefusedTrayIsTheAnswerAndNothingAfterItHappens) {
  host_.fail_tray("no tray service");
  auto tasks = started_tasks();
  Result<void> setup = setup_app(host_, host_.state);
  ASSERT_FALSE(setup);
  EXPECT_EQ(setup.error(), "no tray service");
  EXPECT_TRUE(fs::exists(pid_file()));
  EXPECT_TRUE(host_.tray_icons().empty());
  EXPECT_FALSE(host_.has_open_url_handler());
  EXPECT_EQ(started_tasks(), tasks);  // no task was started
}

}  // namespace
}  // namespace tulvik
