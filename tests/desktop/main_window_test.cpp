// The real program (its test build) on a virtual display with a D-Bus session, a window manager, a
// notification daemon and a tray host. Its web views reach "https://<web service host>/" and "https://other.example/"
// through a local proxy that tunnels both to one local HTTPS server holding a certificate for both hosts,
// which only the test build trusts. The test pages invoke commands through the page bridge and report
// what they got back to the server.
#include <signal.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config/build_settings.hpp"
#include "fakes/connect_proxy.hpp"
#include "fakes/fake_tray_host.hpp"
#include "support/desktop_session.hpp"
#include "support/file_helpers.hpp"
#include "support/page_server.hpp"
#include "support/temp_dir.hpp"

namespace tulvik::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kUserAgent =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) TulvikDesktop/0.1.0 "
    "Safari/605.1.15";
constexpr const char* kOtherHost = "other.example";
constexpr const char* kTrayTitle = "Tulvik はトレイで動作中です";

// A page embedded by the start page from another site: reports whether it can see the bridge.
constexpr const char* kFramePage = R"(<!doctype html><html><body><script>
const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.tulvik;
fetch('/report', { method: 'POST', body: JSON.stringify(
  { page: location.href, channel: typeof channel, core: typeof window.__TULVIK__ }) })
  .then(() => parent.postMessage('frame-reported', '*'));
</script></body></html>)";

// A page that invokes `calls` in order, listens to and emits one event when `with_event`, reports the
// outcomes to /report and then goes to `next` (when not empty). An argument "__deep__" reaches the host
// as the text of 100,000 nested arrays.
std::string bridge_page(const json& calls, bool with_event, const std::string& next,
                        const std::string& frame = "") {
  return R"(<!doctype html><html><head><meta charset="utf-8"><title>Tulvik test page</title></head>
<body style="font: 24px sans-serif; background: #e8f4ea"><h1>Tulvik desktop test</h1><pre id="out"></pre>
)" + frame + R"(
<script>
const channel = window.webkit.messageHandlers.tulvik;
const post = channel.postMessage;
channel.postMessage = text =>
  post.call(channel, text.replace('"__deep__"', '['.repeat(100000) + ']'.repeat(100000)));
const calls = )" + calls.dump() + R"(;
const withEvent = )" + (with_event ? "true" : "false") + R"(;
const next = )" + json(next).dump() + R"(;
const framed = new Promise(done => {
  if (!document.querySelector('iframe')) done();
  window.addEventListener('message', e => { if (e.data === 'frame-reported') done(); });
});
async function attempt(cmd, args) {
  try { return { cmd, ok: true, value: await window.__TULVIK__.core.invoke(cmd, args) }; }
  catch (e) { return { cmd, ok: false, value: e }; }
}
async function roundTrip() {
  let resolve;
  const received = new Promise(r => resolve = r);
  await window.__TULVIK__.event.listen('tulvik:desktop-test', e => resolve(e.payload));
  await window.__TULVIK__.event.emit('tulvik:desktop-test', { hello: 'ウィンドウ' });
  return received;
}
async function main() {
  const report = { page: location.href, results: [] };
  for (const [cmd, args] of calls) report.results.push(await attempt(cmd, args));
  if (withEvent) report.event = await roundTrip();
  document.getElementById('out').textContent = JSON.stringify(report, null, 2);
  await fetch('/report', { method: 'POST', body: JSON.stringify(report) });
  await framed;
  if (next) location.href = next;
}
main();
</script></body></html>)";
}

// The pages of the test's web service: the start page and the frame it embeds, the same window on
// another site, the chat window's page, and the page that the main window ends on.
std::map<std::string, PageServer::Page> test_pages() {
  json calls = json::array({json::array({"get_session", json::object()}),
                            json::array({"read_local_note", json::object()}),
                            json::array({"updater_status", json::object()}),
                            json::array({"claude_install", json::object()}),
                            json::array({"plugin:event|unlisten", json::object({{"event", "x"}})}),
                            json::array({"plugin:fs|scope-app-index", json::object()}),
                            json::array({"no_such_command", json::object()}),
                            json::array({"plugin:window|set_title", json::object({{"value", "x"}})}),
                            json::array({"get_session", json::object({{"session", "__deep__"}})})});
  json granted = json::array({json::array({"plugin:fs|scope-app-index", json::object()})});
  return {
      {"/", {bridge_page(calls, true, "https://" + std::string(kOtherHost) + "/other",
                         "<iframe src=\"https://" + std::string(kOtherHost) + "/frame\"></iframe>")}},
      {"/frame", {kFramePage}},
      {"/other", {bridge_page(granted, false, "https://" + web_host() + "/done")}},
      {"/chat", {bridge_page(granted, false, "")}},
      {"/done",
       {"<!doctype html><html><head><meta charset=\"utf-8\"><title>Tulvik test page</title></head>"
        "<body style=\"font: 32px sans-serif; background: #e8f4ea\"><h1>Tulvik desktop test</h1>"
        "<p>The page bridge answered every call.</p></body></html>"}},
  };
}

// The report of the page at `url`, or null.
json report_of(PageServer& server, const std::string& url) {
  for (const json& r : server.reports()) {
    if (r.is_object() && r.value("page", "") == url) return r;
  }
  return nullptr;
}

class MainWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!session_.ready() || !tray_.ready()) {
      GTEST_SKIP() << "needs a display and a D-Bus session (scripts/test provides them)";
    }
    auto env = test_program_env(home_, proxy_.url(), cert_, web_host() + "," + kOtherHost);
    env.emplace_back("TULVIK_DISABLE_FILE_LOG", "");
    env.emplace_back("TULVIK_TEST_CHAT_URL", "https://" + web_host() + "/chat");
    program_ = std::make_unique<RunningProgram>(fs::path(TULVIK_DESKTOP_TEST_PROGRAM), env);
  }

  fs::path pid_file() const { return home_ / "data" / "tulvik" / "menubar.pid"; }

  FakeTrayHost tray_;  // the program lives in the tray, as on a desktop with one
  DesktopSession session_;
  TempDir home_;
  TestCertificate cert_{{web_host(), kOtherHost}};
  PageServer server_{cert_, test_pages()};
  ConnectProxy proxy_{server_.port()};
  std::unique_ptr<RunningProgram> program_;
};

TEST_F(MainWindow, StartsHiddenOnTheStartPageAndAnswersThroughTheBridge) {
  std::string start = "https://" + web_host() + "/?source=desktop";
  ASSERT_TRUE(wait_until([&] { return !report_of(server_, start).is_null(); })) << program_->log();

  // The main window's requests (the chat window loads only "/chat").
  std::vector<PageServer::PageRequest> requests;
  for (const auto& r : server_.requests()) {
    if (r.path != "/chat") requests.push_back(r);
  }
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests[0].host, web_host());
  EXPECT_EQ(requests[0].path, "/");
  EXPECT_EQ(requests[0].source, "desktop");
  for (const auto& r : requests) EXPECT_EQ(r.user_agent, kUserAgent) << r.path;
  EXPECT_EQ(std::string(kUserAgent).size(), 116u);
  EXPECT_TRUE(session_.visible_windows("Tulvik").empty());

  json main_report = report_of(server_, start);
  // Quick commands (get_session, read_local_note) and task commands (updater_status, claude_install)
  // with their answers and rejections, a host service's rejection, and the host's own texts, also for
  // arguments nested too deep.
  json claude_install = {{"cmd", "claude_install"}, {"ok", false},
                         {"value", "Windows auto-install not yet supported. Please install Claude Code manually from " +
                                       std::string(config::kClaudeDownloadUrl)}};
  // The updater's state depends on how far the program's own check at start-up, which fails here, had
  // gone when the page asked (a slow machine can load the page after it): idle, checking, or failed.
  json& updater = main_report["results"][2];
  ASSERT_EQ(updater["cmd"], "updater_status");
  std::string kind = updater["value"].value("kind", "");
  if (kind == "error") {
    EXPECT_EQ(updater["value"]["message"].get<std::string>().rfind("check: release manifest request failed: ", 0), 0u)
        << updater;
  }
  if (kind == "checking" || kind == "error") updater["value"] = {{"kind", "idle"}};
  EXPECT_EQ(main_report["results"],
            json::parse(R"([
              {"cmd": "get_session", "ok": true, "value": null},
              {"cmd": "read_local_note", "ok": false,
               "value": "invalid args `path` for command `read_local_note`: command read_local_note missing required key path"},
              {"cmd": "updater_status", "ok": true, "value": {"kind": "idle"}},
              )" + claude_install.dump() + R"(,
              {"cmd": "plugin:event|unlisten", "ok": false,
               "value": "invalid args `eventId` for command `unlisten`: command unlisten missing required key eventId"},
              {"cmd": "plugin:fs|scope-app-index", "ok": false, "value": "Command scope-app-index not found"},
              {"cmd": "no_such_command", "ok": false, "value": "Command no_such_command not allowed by ACL"},
              {"cmd": "plugin:window|set_title", "ok": false,
               "value": "Command plugin:window|set_title not allowed by ACL"},
              {"cmd": "get_session", "ok": false, "value": "nesting too deep"}])"));
  EXPECT_EQ(main_report["event"], json::parse(R"({"hello": "ウィンドウ"})"));

  // A frame of another site inside the start page gets no bridge at all.
  std::string frame = "https://" + std::string(kOtherHost) + "/frame";
  ASSERT_TRUE(wait_until([&] { return !report_of(server_, frame).is_null(); })) << program_->log();
  EXPECT_EQ(report_of(server_, frame)["channel"], "undefined");
  EXPECT_EQ(report_of(server_, frame)["core"], "undefined");

  // The same window on another site, and a window other than "main" on the web service, may invoke
  // nothing.
  json refused = json::parse(R"([{"cmd": "plugin:fs|scope-app-index", "ok": false,
                                  "value": "Command plugin:fs|scope-app-index not allowed by ACL"}])");
  std::string other = "https://" + std::string(kOtherHost) + "/other";
  std::string chat = "https://" + web_host() + "/chat";
  ASSERT_TRUE(wait_until([&] {
    return !report_of(server_, other).is_null() && !report_of(server_, chat).is_null();
  })) << program_->log();
  EXPECT_EQ(report_of(server_, other)["results"], refused);
  EXPECT_EQ(report_of(server_, chat)["results"], refused);
}

TEST_F(MainWindow, ClosingHidesToTheTrayWithOneNotificationAndQuittingRemovesThePidFile) {
  ASSERT_TRUE(wait_until([&] { return server_.requested("/done"); })) << program_->log();
  ASSERT_TRUE(wait_until([&] { return fs::exists(pid_file()); })) << program_->log();
  EXPECT_EQ(read_text(pid_file()), std::to_string(program_->pid()));
  EXPECT_TRUE(session_.visible_windows("Tulvik").empty());

  for (int close = 1; close <= 2; ++close) {
    program_->signal(SIGUSR2);  // the test build's stand-in for the tray's "show"
    std::vector<std::string> shown;
    ASSERT_TRUE(wait_until([&] { return !(shown = session_.visible_windows("Tulvik")).empty(); }))
        << program_->log();
    if (close == 1) {
      fs::create_directories(TULVIK_BINARY_DIR "/test-artifacts");
      std::this_thread::sleep_for(std::chrono::seconds(1));  // let the page paint; the shot is for people
      run_tool({"/usr/bin/import", "-window", shown[0], TULVIK_BINARY_DIR "/test-artifacts/main-window.png"});
    }
    session_.close_window(shown[0]);
    ASSERT_TRUE(wait_until([&] { return session_.visible_windows("Tulvik").empty(); })) << program_->log();
    ASSERT_TRUE(wait_until([&] { return !session_.notifications().empty(); }));
  }

  program_->signal(SIGTERM);
  EXPECT_EQ(program_->wait_exit(), 0);
  auto shown = session_.notifications();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].first, kTrayTitle);
  EXPECT_FALSE(fs::exists(pid_file()));
  std::string log = program_->log();
  std::string removed = "[menubar-pid] removed " + pid_file().string() + "\n";
  EXPECT_NE(log.find(removed), std::string::npos) << log;
  EXPECT_EQ(log.find(removed), log.rfind(removed)) << log;
}

}  // namespace
}  // namespace tulvik::testing
