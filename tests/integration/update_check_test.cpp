// Update checks as the page and the log see them: the status events, "tulvik:update-none",
// "tulvik:update-downloading" and the "[updater]" lines, against a local release feed with packages
// signed by the real minisign. (A successful install, which ends the process, is installed from a release
// of scripts/release in desktop/release_update_test.)
#include "features/updater/update_check.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "support/command_fixture.hpp"
#include "support/fake_host.hpp"
#include "support/file_helpers.hpp"
#include "support/stderr_capture.hpp"
#include "support/update_test_bed.hpp"
#include "support/wait_until.hpp"
#include "features/updater/update_status.hpp"

namespace tulvik {
namespace {

using nlohmann::json;
using testing::FakeHost;
using testing::StderrCapture;
using testing::UpdateTestBed;

// Joins a command host to a local release feed. bed_ is built before the constructor body runs, so
// its config can be given to the host there, ahead of any command a test sends.
class UpdateCheck : public testing::CommandTest {
 protected:
  UpdateCheck() { host.configured.updater = bed_.config(); }

  // The payloads of the status events.
  std::vector<json> statuses() const {
    std::vector<json> out;
    for (const auto& event : host.events_named("tulvik:update-status")) out.push_back(event.payload);
    return out;
  }

  std::vector<std::string> event_names() const {
    std::vector<std::string> out;
    for (const auto& event : host.events()) out.push_back(event.name);
    return out;
  }

  // The log lines of the capture that start with "[updater]".
  static std::vector<std::string> updater_lines(const StderrCapture& log) {
    std::vector<std::string> lines;
    std::string text = log.text();
    for (size_t at = 0; at < text.size();) {
      // For a last line without a newline, `end` is npos and substr cuts the oversized length at
      // the end of the text. With "a\n[updater] b", the first pass takes "a" and moves to 2, the
      // second takes the rest and moves to 13, the size, which ends the loop.
      size_t end = text.find('\n', at);
      std::string line = text.substr(at, end - at);
      if (line.starts_with("[updater]")) lines.push_back(line);
      at = end == std::string::npos ? text.size() : end + 1;
    }
    return lines;
  }

  UpdateTestBed bed_;
};

const json kChecking = {{"kind", "checking"}};
const json kUpToDate = {{"kind", "uptodate"}};

// The version is fixed, so this matches only tests that publish 0.1.20.
json downloading(int percent) {
  return {{"kind", "downloading"}, {"target_version", "0.1.20"}, {"percent", percent}};
}

TEST(UpdateStatusJson, PutsTheKindFirstAndTheMembersInOrder) {
  struct Case {
    UpdateStatus status;
    std::string text;
  };
  // The texts are compared, not json values, because comparing json objects would not show the
  // member order. The downloading case is the telling one: sorted by name, "percent" would come
  // before "target_version".
  std::vector<Case> cases = {
      {UpdateStatus{}, R"({"kind":"idle"})"},
      {UpdateStatus{UpdateStatus::Kind::Checking}, R"({"kind":"checking"})"},
      {UpdateStatus{UpdateStatus::Kind::UpToDate}, R"({"kind":"uptodate"})"},
      {update_status_downloading("0.1.20", 25),
       R"({"kind":"downloading","target_version":"0.1.20","percent":25})"},
      {update_status_error("check: offline"), R"({"kind":"error","message":"check: offline"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(update_status_json(c.status).dump(), c.text);
}

TEST(UpdateStatusJson, ReachesThePageInThatOrder) {
  testing::FakeHost host;
  set_update_status(host, host.state, update_status_downloading("0.1.20", 25));
  auto events = host.events_named("tulvik:update-status");
  ASSERT_EQ(events.size(), 1u);
  // Uses the raw text, since the parsed payload sorts its members by name and would lose the order
  // under test.
  EXPECT_EQ(events[0].payload_text, R"({"kind":"downloading","target_version":"0.1.20","percent":25})");
}

const json kIdle = {{"kind", "idle"}};

TEST_F(UpdateCheck, StatusIsIdleBeforeAnyCheck) { EXPECT_EQ(answer("updater_status"), kIdle); }

TEST_F(UpdateCheck, RelaunchRestartsAtOnceWithoutExitEventsAndNeverAnswers) {
  std::shared_ptr<testing::PendingReply> reply;
  // The fake restart throws out of invoke, so `reply` is not assigned: the command ends without an
  // answer.
  EXPECT_THROW(reply = host.invoke("updater_relaunch"), testing::Restarted);
  EXPECT_EQ(host.restart_count(), 1);
  EXPECT_TRUE(host.exit_codes().empty());
  EXPECT_TRUE(host.events().empty());
}

TEST_F(UpdateCheck, ARelaunchThatCannotStartTheProgramAnswersTheErrorAndTheProgramRunsOn) {
  const std::string error =
      "restart failed: cannot start /opt/tulvik/bin/tulvik-desktop: Permission denied (os error 13)";
  host.fail_restart(error);
  auto reply = host.invoke("updater_relaunch")->wait();
  ASSERT_TRUE(reply && !reply->ok());
  EXPECT_EQ(reply->error(), error);
  // The failed attempt counts as a restart too. The status query below then shows that commands
  // still work afterwards.
  EXPECT_EQ(host.restart_count(), 1);
  EXPECT_TRUE(host.exit_codes().empty());
  EXPECT_EQ(answer("updater_status"), kIdle);
}

TEST_F(UpdateCheck, NoNewerReleaseFromThePageAlsoSendsUpdateNone) {
  bed_.publish("0.1.19", "", "");
  StderrCapture log;
  EXPECT_EQ(answer("updater_check_now"), json(nullptr));
  // The null answer says nothing about the outcome. Waiting for update-none, the last event of the
  // sequence, makes sure that both statuses are in before they are compared.
  ASSERT_TRUE(host.wait_for_events("tulvik:update-none", 1));
  EXPECT_EQ(event_names(),
            (std::vector<std::string>{"tulvik:update-status", "tulvik:update-status", "tulvik:update-none"}));
  EXPECT_EQ(statuses(), (std::vector<json>{kChecking, kUpToDate}));
  EXPECT_EQ(host.events_named("tulvik:update-none")[0].payload, json(nullptr));
  EXPECT_EQ(updater_lines(log), std::vector<std::string>{"[updater] already on latest version"});
  EXPECT_EQ(answer("updater_status"), kUpToDate);
}

TEST_F(UpdateCheck, NoNewerReleaseFromStartUpOrTraySendsOnlyTheStatus) {
  bed_.publish("0.1.19", "", "");
  // The last argument tells whether the page asked: with false, the same outcome sends no
  // update-none. The direct call has finished its check when it returns, so no wait is needed.
  run_update_check(host, host.state, false);
  EXPECT_EQ(event_names(), (std::vector<std::string>{"tulvik:update-status", "tulvik:update-status"}));
  EXPECT_EQ(statuses(), (std::vector<json>{kChecking, kUpToDate}));
}

TEST_F(UpdateCheck, CheckLaterRunsAfterTheDelayEachTimeItIsStarted) {
  host.configured.timing.update_check_delay = Millis(20);
  bed_.publish("0.1.19", "", "");
  check_update_later(host, host.state);
  check_update_later(host, host.state);
  // Two checks with two statuses each, checking and uptodate, make four events. The statuses are
  // counted, not compared in order, so the two checks may overlap.
  ASSERT_TRUE(host.wait_for_events("tulvik:update-status", 4));
  std::vector<json> seen = statuses();
  EXPECT_EQ(std::count(seen.begin(), seen.end(), kChecking), 2);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), kUpToDate), 2);
}

TEST_F(UpdateCheck, AFailedEmitIsIgnored) {
  bed_.publish("0.1.19", "", "");
  host.fail_emit("no page");
  run_update_check(host, host.state, true);
  // The status is stored apart from being emitted, so a query still gets the result although no
  // event went out.
  EXPECT_EQ(answer("updater_status"), kUpToDate);
}

TEST_F(UpdateCheck, FailuresToBuildOrCheckEndInAnErrorStatus) {
  struct Case {
    UpdaterConfig config;
    std::string log_line;
    std::string message;
  };
  UpdaterConfig bad_key = bed_.config();
  // The "!" makes the key invalid base64, so this case fails while the updater is built, and the
  // message starts with "updater init: ". The other case has a good key, gets as far as the feed's
  // 503, and starts with "check: ".
  bad_key.pubkey = "not base64!";
  UpdaterConfig no_feed = bed_.config();
  bed_.feed.set_manifest("", 503);
  std::vector<Case> cases = {
      {bad_key, "[updater] failed to build updater: invalid public key: not base64",
       "updater init: invalid public key: not base64"},
      {no_feed,
       "[updater] check failed: release manifest request failed with status: 503 Service Unavailable",
       "check: release manifest request failed with status: 503 Service Unavailable"},
  };
  for (const Case& c : cases) {
    // A new host for each case keeps the event count at two, checking and then the error, whatever
    // ran before.
    FakeHost fresh;
    fresh.configured.updater = c.config;
    StderrCapture log;
    run_update_check(fresh, fresh.state, true);
    EXPECT_EQ(updater_lines(log), std::vector<std::string>{c.log_line});
    auto events = fresh.events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].payload, (json{{"kind", "error"}, {"message", c.message}}));
    EXPECT_EQ(fresh.state.update_status->get().message, c.message);
  }
}

TEST_F(UpdateCheck, TenEqualChunksGiveTenPercentSteps) {
  std::string package(10 * 1000, 'p');  // signed, but not an archive: the install fails at the end
  // The signature is valid for these bytes, so the run passes verification and fails only at
  // unpacking.
  bed_.publish("0.1.20", package, bed_.sign(package));
  // Piece i goes out only once the status of piece i-1 is out: after checking and downloading 0.
  bed_.feed.send_in_pieces(10, [this](size_t i) { host.wait_for_events("tulvik:update-status", 2 + i); });
  StderrCapture log;
  EXPECT_EQ(answer("updater_check_now"), json(nullptr));
  // 13 statuses: checking, eleven downloading steps from 0 to 100, and the final install error.
  ASSERT_TRUE(host.wait_for_events("tulvik:update-status", 13));

  std::vector<json> expected = {kChecking};
  for (int percent = 0; percent <= 100; percent += 10) expected.push_back(downloading(percent));
  std::vector<json> seen = statuses();
  ASSERT_EQ(seen.size(), 13u);
  // Leaves out the last status, whose message ends in unpacking details that are matched by prefix
  // below.
  EXPECT_EQ(std::vector<json>(seen.begin(), seen.end() - 1), expected);
  EXPECT_EQ(seen.back()["kind"], "error");
  EXPECT_TRUE(
      seen.back()["message"].get<std::string>().starts_with("install: unpacking the package failed: "))
      << seen.back();
  // The page gets update-downloading once per download, with the bare version as payload, however
  // many percent steps follow.
  ASSERT_EQ(host.events_named("tulvik:update-downloading").size(), 1u);
  EXPECT_EQ(host.events_named("tulvik:update-downloading")[0].payload, json("0.1.20"));
  EXPECT_EQ(host.events_named("tulvik:update-none").size(), 0u);

  std::vector<std::string> lines = updater_lines(log);
  ASSERT_EQ(lines.size(), 7u);
  // Far fewer percentages are logged than sent as statuses. With steps of ten, the four expected
  // are the first at or past each quarter: 30 for 25, 50, 80 for 75, and 100.
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.end() - 1),
            (std::vector<std::string>{"[updater] new version available: 0.1.20", "[updater] download 30%",
                                      "[updater] download 50%", "[updater] download 80%",
                                      "[updater] download 100%", "[updater] download complete, installing"}));
  EXPECT_TRUE(lines.back().starts_with("[updater] install failed: unpacking the package failed: "))
      << lines.back();
}

TEST_F(UpdateCheck, WithoutContentLengthThePercentStaysZero) {
  std::string package(10 * 1000, 'p');
  bed_.publish("0.1.20", package, bed_.sign(package));
  bed_.feed.send_without_length();
  StderrCapture log;
  run_update_check(host, host.state, false);
  std::vector<json> seen = statuses();
  // Without a total there is no percentage to work out, so a single downloading status at 0 stands
  // between checking and the install error.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[1], downloading(0));
  EXPECT_TRUE(seen[2]["message"].get<std::string>().starts_with("install: ")) << seen[2];
  std::vector<std::string> lines = updater_lines(log);
  // The three lines are the new version, the completed download and the failed install, with no
  // percent line among them.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "[updater] new version available: 0.1.20");
  EXPECT_EQ(lines[1], "[updater] download complete, installing");
}

TEST_F(UpdateCheck, ATamperedPackageOrAnotherKeyEndsInAnInstallErrorAndTouchesNothing) {
  // Taken once before the loop, so each refusal is compared with the untouched install and a
  // change made by an earlier case would show as well.
  std::string before = bed_.installed_files();
  for (const auto& c : bed_.refused_packages()) {
    FakeHost fresh;
    fresh.configured.updater = bed_.config();
    bed_.publish("0.1.20", c.served, c.signature);
    StderrCapture log;
    run_update_check(fresh, fresh.state, true);
    // The same refusal text reaches both readers under different prefixes: "install: " in the
    // status and "[updater] install failed: " in the log, where it has to be the last line.
    EXPECT_EQ(fresh.state.update_status->get().message, "install: " + c.error);
    EXPECT_EQ(updater_lines(log).back(), "[updater] install failed: " + c.error);
    EXPECT_EQ(bed_.installed_files(), before);
  }
}

}  // namespace
}  // namespace tulvik
