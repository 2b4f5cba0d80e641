// The voice daemon client against a fake daemon on a real local socket.
#include "features/voice/voice.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "fakes/fake_voice_daemon.hpp"
#include "support/command_fixture.hpp"
#include "support/fake_host.hpp"
#include "support/stderr_capture.hpp"

namespace tulvik {
namespace {

using nlohmann::json;
using testing::DaemonAnswer;
using testing::FakeVoiceDaemon;
using testing::StderrCapture;

// The fixed start of a transport failure, for status requests here and for control requests below.
// The reason that follows differs from case to case, so tests compare the start.
constexpr const char* kUnreachable = "voice daemon に 接続 失敗: ";
constexpr const char* kUnreachableControl = "voice daemon に 接続 失敗 (起動 し て い ま せん?): ";

// A port on 127.0.0.1 that takes connections into its backlog and never answers them.
class SilentListener {
 public:
  SilentListener() : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // The port stays 0 from the zeroed struct, which makes bind choose a free one.
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&address), length), 0);
    // Without listen the system would refuse connections, and a client would fail at once instead
    // of waiting for an answer.
    EXPECT_EQ(listen(fd_, 8), 0);
    // Overwrites the address with the one really bound, which is the way to learn the chosen port.
    // It is in network byte order, hence ntohs.
    EXPECT_EQ(getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length), 0);
    port_ = ntohs(address.sin_port);
  }
  ~SilentListener() { close(fd_); }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_;
  int port_ = 0;
};

// Settings that name the daemon at `base`.
Settings daemon_at(const std::string& base) {
  Settings settings;
  settings.voice_daemon_base = base;
  return settings;
}

// Settings that name a daemon where nothing listens: a port that was just free.
Settings closed_daemon() {
  // The daemon lives until the return, so its address is copied into the settings first and its
  // port closes right after.
  FakeVoiceDaemon gone;
  return daemon_at(gone.base());
}

class Voice : public ::testing::Test {
 protected:
  FakeVoiceDaemon daemon_;
  // Must stay below daemon_: members are initialized in the order of their declaration, and this
  // one reads the daemon's address.
  const Settings settings_ = daemon_at(daemon_.base());
};

TEST_F(Voice, StatusPassesOnStateAndRecordingOnly) {
  // The extra "level" must not reach the result. The dumped text is compared, so the order of the
  // keys counts as well as their values.
  daemon_.answer("GET", "/control/status", {200, R"({"recording":true,"state":"listening","level":0.5})"});
  auto status = get_voice_status(settings_);
  ASSERT_TRUE(status.ok()) << status.error();
  EXPECT_EQ(voice_status_json(*status).dump(), R"({"state":"listening","recording":true})");
}

TEST_F(Voice, StatusFailsOnARefusalOrAnUnreadableAnswer) {
  struct Case {
    DaemonAnswer answer;
    std::string error;
  };
  // The HTTP status is judged first: with 503 the body "busy" appears nowhere in the error. After
  // a 2xx status both fields must be there with the right types, so a missing "recording" or the
  // string "no" is a parse failure and not a default value.
  std::vector<Case> cases = {
      {{503, "busy"}, "voice daemon が 503 Service Unavailable を 返した"},
      {{299, R"({"state":"idle","recording":false})"}, ""},  // every 2xx counts
      {{200, R"({"state":"idle"})"}, "voice status parse 失敗: error decoding response body"},
      {{200, R"({"state":"idle","recording":"no"})"},
       "voice status parse 失敗: error decoding response body"},
      {{200, ""}, "voice status parse 失敗: error decoding response body"},
  };
  for (const Case& c : cases) {
    daemon_.answer("GET", "/control/status", c.answer);
    auto status = get_voice_status(settings_);
    // An empty expected error stands for success.
    EXPECT_EQ(status.ok() ? "" : status.error(), c.error) << c.answer.body;
  }
}

TEST_F(Voice, ControlPostsAnEmptyRequestAndReadsTheAnswer) {
  daemon_.answer("POST", "/control/start_recording", {200, R"({"state":"recording","recording":true})"});
  // A control request is more lenient than a status request: an empty body with a 2xx status still
  // succeeds, as state "unknown" and not recording. A refusal such as the 404 below remains an
  // error.
  daemon_.answer("POST", "/control/stop_recording", {200, ""});
  daemon_.answer("POST", "/control/cancel_recording", {404, ""});

  auto started = send_voice_control("start_recording", settings_);
  ASSERT_TRUE(started.ok()) << started.error();
  EXPECT_EQ(voice_status_json(*started).dump(), R"({"state":"recording","recording":true})");
  auto stopped = send_voice_control("stop_recording", settings_);
  ASSERT_TRUE(stopped.ok()) << stopped.error();
  EXPECT_EQ(voice_status_json(*stopped).dump(), R"({"state":"unknown","recording":false})");
  auto cancelled = send_voice_control("cancel_recording", settings_);
  ASSERT_FALSE(cancelled.ok());
  EXPECT_EQ(cancelled.error(), "voice daemon が 404 Not Found を 返した");

  // The list holds the three requests sent above. None may carry a body or one of the named
  // headers.
  for (const auto& request : daemon_.requests()) {
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.body, "");
    for (const char* header : {"Content-Type", "User-Agent", "Authorization"}) {
      EXPECT_EQ(request.headers.count(header), 0u) << request.path << " carries " << header;
    }
  }
}

TEST(VoiceDaemonUnreachable, EachRequestKindHasItsText) {
  Settings closed = closed_daemon();
  auto status = get_voice_status(closed);
  ASSERT_FALSE(status.ok());
  EXPECT_TRUE(status.error().starts_with(kUnreachable)) << status.error();
  // Some reason has to follow the fixed start, so the bare prefix would not pass.
  EXPECT_GT(status.error().size(), std::string(kUnreachable).size());
  auto control = send_voice_control("start_recording", closed);
  ASSERT_FALSE(control.ok());
  EXPECT_TRUE(control.error().starts_with(kUnreachableControl)) << control.error();
}

TEST(VoiceDaemonSilent, ARequestEndsAtTheTimeOutAsATransportFailure) {
  SilentListener silent;
  Settings settings = daemon_at(silent.base());
  // Keeps the test short, as each of the two requests below waits this long. The connection itself
  // succeeds through the backlog, so the time runs out while waiting for the answer, and the error
  // must still begin like that of a refused connection.
  settings.timing.voice_timeout = Millis(200);
  auto status = get_voice_status(settings);
  ASSERT_FALSE(status.ok());
  EXPECT_TRUE(status.error().starts_with(kUnreachable)) << status.error();
  auto control = send_voice_control("stop_recording", settings);
  ASSERT_FALSE(control.ok());
  EXPECT_TRUE(control.error().starts_with(kUnreachableControl)) << control.error();
}

TEST_F(Voice, ToggleChoosesByRecordingAlone) {
  struct Case {
    std::string status;
    std::string sent;
  };
  // State and recording contradict each other on purpose. State "recording" with recording false
  // must start, and state "idle" with recording true must stop, so a choice made by the state
  // would send the wrong request.
  std::vector<Case> cases = {
      {R"({"state":"recording","recording":false})", "/control/start_recording"},
      {R"({"state":"idle","recording":true})", "/control/stop_recording"},
  };
  for (const Case& c : cases) {
    // A new daemon for each case keeps the requests of the case before out of the count below.
    FakeVoiceDaemon daemon;
    daemon.answer("GET", "/control/status", {200, c.status});
    // Only the expected request has an answer. The opposite one would get a 404 and leave a line
    // in the log.
    daemon.answer("POST", c.sent, {200, R"({"state":"x","recording":false})"});
    StderrCapture log;
    tray_toggle_voice(daemon_at(daemon.base()));
    auto requests = daemon.requests();
    // Exactly one status request and one control request. This has to be an ASSERT because the
    // lines below index into the list.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].path, "/control/status");
    EXPECT_EQ(requests[1].path, c.sent);
    EXPECT_TRUE(log.lines().empty());
  }
}

TEST_F(Voice, ToggleAndCancelLogTheirFailures) {
  {
    // The inner block ends this capture before the next one begins.
    StderrCapture log;
    tray_toggle_voice(closed_daemon());
    // A single line shows that a failed status ends the toggle: no start or stop is tried, which
    // would have logged a second failure.
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_TRUE(
        log.lines()[0].starts_with(std::string("[tray] voice_status failed (daemon 停止?): ") + kUnreachable))
        << log.lines()[0];
  }
  daemon_.answer("GET", "/control/status", {200, R"({"state":"idle","recording":false})"});
  daemon_.answer("POST", "/control/start_recording", {500, ""});  // and no answer (404) for the others
  StderrCapture log;
  tray_toggle_voice(settings_);
  // Replaces the earlier status answer, so the second toggle takes the stop branch, for which the
  // daemon has no answer.
  daemon_.answer("GET", "/control/status", {200, R"({"state":"rec","recording":true})"});
  tray_toggle_voice(settings_);
  tray_cancel_voice(settings_);
  // One line per failed call, in the order of the calls. The two status requests that succeeded
  // log nothing.
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "[tray] voice_start failed: voice daemon が 500 Internal Server Error を 返した",
                             "[tray] voice_stop failed: voice daemon が 404 Not Found を 返した",
                             "[tray] voice_cancel failed: voice daemon が 404 Not Found を 返した",
                         }));
}

class VoiceCommands : public testing::CommandTest {};

// The commands ask the daemon of the host's settings, which by default is the one at its fixed address.
TEST_F(VoiceCommands, TalkToTheDaemonOfTheSettingsWhoseDefaultIsTheFixedAddress) {
  // Read from fresh settings, so the default is checked without sending a request to that address.
  EXPECT_EQ(Settings().voice_daemon_base, "http://127.0.0.1:6543");
  FakeVoiceDaemon daemon;
  // Set before the first command, so that the calls below reach the fake daemon.
  host.configured.voice_daemon_base = daemon.base();
  daemon.answer("GET", "/control/status", {200, R"({"state":"idle","recording":false})"});
  daemon.answer("POST", "/control/start_recording", {200, R"({"state":"recording","recording":true})"});
  daemon.answer("POST", "/control/stop_recording", {200, R"({"state":"idle","recording":false})"});
  // An unreadable body with status 200 counts as success for a control command, so the expected
  // answer is state "unknown" and not recording, as with an empty body.
  daemon.answer("POST", "/control/cancel_recording", {200, "not json"});
  struct Case {
    std::string command;
    json answer;
  };
  std::vector<Case> cases = {
      {"voice_status", {{"state", "idle"}, {"recording", false}}},
      {"voice_start_recording", {{"state", "recording"}, {"recording", true}}},
      {"voice_stop_recording", {{"state", "idle"}, {"recording", false}}},
      {"voice_cancel_recording", {{"state", "unknown"}, {"recording", false}}},
  };
  // The answers are compared as JSON values, so the order of keys plays no part here.
  for (const Case& c : cases) {
    auto answer = invoke(c.command);
    ASSERT_TRUE(answer.ok()) << c.command;
    EXPECT_EQ(*answer, c.answer) << c.command;
  }
}

}  // namespace
}  // namespace tulvik
