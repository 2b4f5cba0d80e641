// The real program (its test build) with a tray host on the session bus: its tray icon and the menu it
// exports over D-Bus, the menu's entries chosen through that interface, and second launches and
// `xdg-open tulvik://…` handed to the running instance, also without a session bus or a display. And the
// program on a desktop without a tray host, or with only an X11 system tray, and with tray hosts that
// come and go. Each test has a runtime folder of its own for the instance lock. The start page listens
// to "tulvik:deep-link" and reports every event, numbered in arrival order, with the deep-link
// service's current link. Pages that the tray opens reach a recorder registered as the session's
// default web browser. File logging is on, so every launch writes into the day's log file.
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config/build_settings.hpp"
#include "fakes/connect_proxy.hpp"
#include "fakes/fake_tray_host.hpp"
#include "fakes/fake_x11_tray.hpp"
#include "support/page_server.hpp"
#include "support/desktop_session.hpp"
#include "support/file_helpers.hpp"
#include "support/png.hpp"
#include "support/temp_dir.hpp"

namespace tulvik::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kStartPage = R"(<!doctype html><html><head><meta charset="utf-8"><title>Tulvik test page</title>
</head><body style="font: 24px sans-serif; background: #e8f4ea"><h1>Tulvik deep links</h1><pre id="out"></pre>
<script>
let seq = 0;
const report = body => fetch('/report', { method: 'POST', body: JSON.stringify(body) });
(async () => {
  await window.__TULVIK__.event.listen('tulvik:deep-link', async e => {
    const n = ++seq;
    document.getElementById('out').textContent += n + ' ' + e.payload + '\n';
    let current;
    try { current = await window.__TULVIK__.deepLink.getCurrent(); } catch (err) { current = 'failed: ' + err; }
    await report({ kind: 'deep-link', seq: n, payload: e.payload, current });
  });
  await report({ kind: 'ready' });
})();
</script></body></html>)";

// The page's reports that say it is ready.
bool page_is_ready(PageServer& server) {
  auto reports = server.reports();
  return std::any_of(reports.begin(), reports.end(), [](const json& r) { return r.value("kind", "") == "ready"; });
}

// The deep-link reports, by their number.
std::vector<json> deep_links(PageServer& server) {
  std::vector<json> links;
  for (const json& r : server.reports()) {
    if (r.value("kind", "") == "deep-link") links.push_back(r);
  }
  std::sort(links.begin(), links.end(), [](const json& a, const json& b) { return a["seq"] < b["seq"]; });
  return links;
}

// One line per entry, as a tray host shows it: a separator, or the label (with "off" when disabled),
// a submenu's entries indented.
std::string describe(const TrayMenuNode& menu, const std::string& indent = "") {
  std::string text;
  for (const TrayMenuNode& entry : menu.children) {
    text += indent + (entry.type == "separator" ? "---" : entry.label) + (entry.enabled ? "" : " off") +
            (entry.visible ? "" : " hidden") + "\n";
    text += describe(entry, indent + "  ");
  }
  return text;
}

// The id of the entry labelled `label`, anywhere in the menu; 0 when there is none.
int32_t entry_id(const TrayMenuNode& menu, const std::string& label) {
  for (const TrayMenuNode& entry : menu.children) {
    if (entry.label == label) return entry.id;
    if (int32_t inner = entry_id(entry, label)) return inner;
  }
  return 0;
}

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kNoTrayHostLine = "[tray] no tray host; showing the main window\n";

class TrayAndLinks : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!session_.ready() || !tray_->ready()) {
      GTEST_SKIP() << "needs a display and a D-Bus session (scripts/test provides them)";
    }
    env_ = test_program_env(home_, proxy_.url(), cert_, web_host());
    register_browser();
  }

  void start() { program_ = std::make_unique<RunningProgram>(kProgram, env_); }

  // A recorder, registered the way a desktop registers its web browser, that notes every address it is
  // asked to open.
  void register_browser() {
    fs::path recorder = home_ / "recorder";
    write_text(recorder, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> \"" + opened_file().string() + "\"\n");
    fs::permissions(recorder, fs::perms::owner_all);
    fs::create_directories(home_ / "data" / "applications");
    write_text(home_ / "data" / "applications" / "test-browser.desktop",
               "[Desktop Entry]\nType=Application\nName=Recorder\nExec=" + recorder.string() +
                   " %u\nMimeType=x-scheme-handler/https;\n");
    EXPECT_EQ(run({"xdg-mime", "default", "test-browser.desktop", "x-scheme-handler/https"}), 0);
  }

  // Runs a tool (or a launch of the program) in the program's environment to its end.
  std::optional<int> run(const std::vector<std::string>& argv) { return run_tool(argv, env_).code; }

  fs::path opened_file() const { return home_ / "opened.txt"; }
  fs::path pid_file() const { return home_ / "data" / "tulvik" / "menubar.pid"; }

  std::vector<std::string> opened() const {
    std::vector<std::string> lines;
    std::string text = read_text(opened_file());
    for (size_t at = 0; at < text.size();) {
      size_t end = text.find('\n', at);
      lines.push_back(text.substr(at, end - at));
      at = end + 1;
    }
    return lines;
  }

  // The day's log file (or files, should the test cross midnight), in order.
  std::string day_log() const {
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(home_ / "data" / "Tulvik" / "logs")) files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    std::string text;
    for (const fs::path& file : files) text += read_text(file);
    return text;
  }

  static size_t count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
  }

  // The payloads of the page's deep-link events, in arrival order.
  std::vector<std::string> payloads() {
    std::vector<std::string> out;
    for (const json& r : deep_links(server_)) out.push_back(r["payload"]);
    return out;
  }

  // The running instance's log line for a second launch of the program with `args`.
  static std::string argv_line(const std::vector<std::string>& args) {
    std::string line = "[single-instance] another launch with argv=[\"" + std::string(kProgram) + "\"";
    for (const std::string& arg : args) line += ", \"" + arg + "\"";
    return line + "]\n";
  }

  // Launches the program with one link and checks that the launch ends with exit code 0 and that the
  // running instance sends the link to the page both ways (the deep-link service first). `env_args`
  // go to env, which runs the launch.
  void expect_handed_over(const std::string& link, std::vector<std::string> env_args = {}) {
    size_t before = payloads().size();
    env_args.insert(env_args.end(), {kProgram, link});
    RunningProgram launch("env", env_, env_args);
    ASSERT_EQ(launch.wait_exit(), 0) << day_log();
    ASSERT_TRUE(wait_until([&] { return payloads().size() == before + 2; })) << day_log();
    std::vector<std::string> sent = payloads();
    EXPECT_EQ(std::vector<std::string>(sent.begin() + static_cast<ptrdiff_t>(before), sent.end()),
              (std::vector<std::string>{link, link}));
    EXPECT_EQ(deep_links(server_).back()["current"], json::array({link}));
    std::string log = day_log();
    EXPECT_NE(log.find("[deep-link] received: " + link + "\n" + argv_line({link})), std::string::npos) << log;
  }

  std::optional<TrayItem> wait_for_item() {
    if (!wait_until([&] { return !tray_->items().empty(); })) return std::nullopt;
    return tray_->items().front();
  }

  // The tray host goes away; answers once the bus has no watcher left.
  bool end_tray_host() {
    tray_.reset();
    return wait_until([] { return !bus_name_has_owner(kWatcherName); });
  }

  // The ids of the main window while it is visible; empty when it does not show in time.
  std::vector<std::string> wait_for_main_window() {
    std::vector<std::string> shown;
    wait_until([&] { return !(shown = session_.visible_windows("Tulvik")).empty(); });
    return shown;
  }

  static constexpr const char* kProgram = TULVIK_DESKTOP_TEST_PROGRAM;

  // Before the session and the program: the icon registers with it.
  std::optional<FakeTrayHost> tray_{std::in_place};
  DesktopSession session_;
  TempDir home_;
  TestCertificate cert_{{web_host()}};
  PageServer server_{cert_, {{"/", {kStartPage}}}};
  ConnectProxy proxy_{server_.port()};
  std::vector<std::pair<std::string, std::string>> env_;
  std::unique_ptr<RunningProgram> program_;
};

TEST_F(TrayAndLinks, TheTrayMenuIsExportedAndItsEntriesAct) {
  start();
  std::optional<TrayItem> item = wait_for_item();
  ASSERT_TRUE(item) << day_log();
  ASSERT_EQ(tray_->items().size(), 1u);
  EXPECT_EQ(tray_->text_property(*item, "Id"), "tulvik-main-tray");
  EXPECT_EQ(tray_->text_property(*item, "Title"), "Tulvik");
  EXPECT_EQ(tray_->text_property(*item, "Status"), "Active");
  // The icon a tray host draws: the decoded image, written where the item says.
  std::optional<std::string> theme = tray_->text_property(*item, "IconThemePath");
  std::optional<std::string> icon_name = tray_->text_property(*item, "IconName");
  ASSERT_TRUE(theme && icon_name);
  std::string png = read_text(fs::path(*theme) / (*icon_name + ".png"));
  Result<Image> icon = decode_png({reinterpret_cast<const uint8_t*>(png.data()), png.size()});
  ASSERT_TRUE(icon) << icon.error();
  EXPECT_EQ(icon->width, 64);
  EXPECT_EQ(icon->height, 64);

  std::optional<TrayMenuNode> menu;
  ASSERT_TRUE(wait_until([&] { return (menu = tray_->menu(*item)) && menu->children.size() == 13; }));
  EXPECT_EQ(describe(*menu),
            "💬 Main Window を開く\n"
            "🌐 Web UI を開く\n"
            "---\n"
            "📅 今日のスケジュールを見る\n"
            "📝 直近の議事録\n"
            "  (録音履歴 は Stage 9.2 で 表示) off\n"
            "  ---\n"
            "  一覧 を 見る\n"
            "💬 チャット窓を開く (β)\n"
            "🔍 知識ベースを検索\n"
            "---\n"
            "⚙️ 設定・BYOK・出力先...\n"
            "🔄 アップデート を 確認\n"
            "ℹ️ Tulvik について (バージョン情報)\n"
            "---\n"
            "🚪 Tulvik を 終了\n");
  EXPECT_EQ(menu->children[4].children_display, "submenu");

  // The pages, opened with the default browser in the order chosen.
  std::string base(config::kWebBaseUrl);
  const std::pair<const char*, std::string> pages[] = {
      {"🌐 Web UI を開く", base + "/me?source=tray"},
      {"📅 今日のスケジュールを見る", base + "/me?source=tray&focus=today"},
      {"一覧 を 見る", base + "/meetings?source=tray"},
      {"🔍 知識ベースを検索", base + "/wiki?source=tray"},
      {"⚙️ 設定・BYOK・出力先...", base + "/settings?source=tray"},
      {"ℹ️ Tulvik について (バージョン情報)", base + "/about?source=tray"},
  };
  std::vector<std::string> expected;
  for (const auto& [label, address] : pages) {
    ASSERT_TRUE(tray_->click(*item, entry_id(*menu, label))) << label;
    expected.push_back(address);
    ASSERT_TRUE(wait_until([&] { return opened().size() == expected.size(); })) << label << "\n" << day_log();
  }
  EXPECT_EQ(opened(), expected);

  EXPECT_TRUE(session_.visible_windows("Tulvik").empty());
  ASSERT_TRUE(tray_->click(*item, entry_id(*menu, "💬 Main Window を開く")));
  ASSERT_TRUE(wait_until([&] { return !session_.visible_windows("Tulvik").empty(); })) << day_log();

  ASSERT_TRUE(wait_until([&] { return fs::exists(pid_file()); }));
  ASSERT_TRUE(tray_->click(*item, entry_id(*menu, "🚪 Tulvik を 終了")));
  EXPECT_EQ(program_->wait_exit(), 0);
  EXPECT_FALSE(fs::exists(pid_file()));
  EXPECT_EQ(opened(), expected);
}

TEST_F(TrayAndLinks, SecondLaunchesHandTheirLinksToTheRunningInstance) {
  start();
  ASSERT_TRUE(wait_until([&] { return page_is_ready(server_); })) << day_log();
  EXPECT_TRUE(session_.visible_windows("Tulvik").empty());

  // One link: first the deep-link service's normalised form, then the argument as it was.
  ASSERT_EQ(run({kProgram, "tulvik://open/notes/../journal?id=1"}), 0);
  ASSERT_TRUE(wait_until([&] { return payloads().size() == 2; })) << day_log();
  EXPECT_EQ(payloads(), (std::vector<std::string>{"tulvik://open/journal?id=1", "tulvik://open/notes/../journal?id=1"}));
  EXPECT_EQ(deep_links(server_)[1]["current"], json::array({"tulvik://open/journal?id=1"}));
  std::string log = day_log();
  EXPECT_NE(log.find("[deep-link] received: tulvik://open/journal?id=1\n" +
                     argv_line({"tulvik://open/notes/../journal?id=1"})),
            std::string::npos)
      << log;
  // The launch brought the main window to the front.
  EXPECT_TRUE(wait_until([&] { return !session_.visible_windows("Tulvik").empty(); }));

  // Two links: both from the second-launch path only, in order; the current link stays.
  ASSERT_EQ(run({kProgram, "tulvik://a/1", "tulvik://b/2"}), 0);
  ASSERT_TRUE(wait_until([&] { return payloads().size() == 4; })) << day_log();
  // A scheme in capitals: only through the deep-link service, in lower case.
  ASSERT_EQ(run({kProgram, "TULVIK://Caps/x"}), 0);
  // And through xdg-open, registered the way scripts/run registers the program.
  ASSERT_EQ(run({"bash", TULVIK_SOURCE_DIR "/scripts/register-deep-links", kProgram}), 0);
  ASSERT_EQ(run({"xdg-open", "tulvik://via/xdg-open"}), 0);
  ASSERT_TRUE(wait_until([&] { return payloads().size() == 7; })) << day_log();
  EXPECT_EQ(payloads(), (std::vector<std::string>{"tulvik://open/journal?id=1", "tulvik://open/notes/../journal?id=1",
                                                  "tulvik://a/1", "tulvik://b/2", "tulvik://Caps/x",
                                                  "tulvik://via/xdg-open", "tulvik://via/xdg-open"}));
  std::vector<json> links = deep_links(server_);
  EXPECT_EQ(links[3]["current"], json::array({"tulvik://open/journal?id=1"}));
  EXPECT_EQ(links[4]["current"], json::array({"tulvik://Caps/x"}));

  log = day_log();
  EXPECT_NE(log.find(argv_line({"tulvik://a/1", "tulvik://b/2"})), std::string::npos) << log;
  EXPECT_NE(log.find("[deep-link] received: tulvik://Caps/x\n" + argv_line({"TULVIK://Caps/x"})), std::string::npos)
      << log;
  EXPECT_EQ(count(log, "[deep-link] received: "), 3u) << log;
  EXPECT_EQ(count(log, "[single-instance] another launch with argv="), 4u) << log;
  // Every launch wrote its own banner; the second launches ended and left the first one running.
  EXPECT_EQ(count(log, "[startup] Tulvik Desktop v" + std::string(config::kVersion) + " logging started at "), 5u)
      << log;
  EXPECT_EQ(count(log, "[menubar-pid] wrote pid="), 1u) << log;
  program_->signal(SIGTERM);
  EXPECT_EQ(program_->wait_exit(), 0);
}

TEST_F(TrayAndLinks, ARefusedTrayIconEndsTheProgramAfterThePidFile) {
  // The tray image cannot be written where the cache folder should be.
  write_text(home_ / "cache", "a file where the folder belongs");
  start();
  program_->wait_exit();
  EXPECT_EQ(::kill(program_->pid(), 0), -1);  // ended (by the abort, not with an exit code)
  std::string log = day_log();
  std::string expected = "\n[menubar-pid] wrote pid=" + std::to_string(program_->pid()) +
                         " to " + pid_file().string() +
                         "\nFailed to setup app: error encountered during setup hook: cannot create " +
                         (home_ / "cache" / "com.tulvikai.desktop" / "tray").string() + ": Not a directory\n";
  EXPECT_NE(log.find(expected), std::string::npos) << log;
  EXPECT_TRUE(tray_->items().empty());
}

TEST_F(TrayAndLinks, WithoutATrayHostTheWindowShowsAndClosingItEndsTheProgram) {
  ASSERT_TRUE(end_tray_host());
  start();
  std::vector<std::string> shown = wait_for_main_window();
  ASSERT_FALSE(shown.empty()) << day_log();
  ASSERT_TRUE(wait_until([&] { return fs::exists(pid_file()); }));
  EXPECT_EQ(count(day_log(), kNoTrayHostLine), 1u) << day_log();

  session_.close_window(shown[0]);
  EXPECT_EQ(program_->wait_exit(), 0);
  EXPECT_FALSE(fs::exists(pid_file()));
  EXPECT_NE(day_log().find("[menubar-pid] removed " + pid_file().string() + "\n"), std::string::npos) << day_log();
  EXPECT_TRUE(session_.notifications().empty());  // no word of running on in the tray
}

TEST_F(TrayAndLinks, ATrayHostThatAppearsLaterTakesTheIconAndClosingHidesAgainUntilItGoes) {
  ASSERT_TRUE(end_tray_host());
  start();
  std::vector<std::string> shown = wait_for_main_window();
  ASSERT_FALSE(shown.empty()) << day_log();

  tray_.emplace();
  ASSERT_TRUE(tray_->ready());
  std::optional<TrayItem> item = wait_for_item();
  ASSERT_TRUE(item) << day_log();
  EXPECT_EQ(tray_->text_property(*item, "Id"), "tulvik-main-tray");
  session_.close_window(shown[0]);
  ASSERT_TRUE(wait_until([&] { return session_.visible_windows("Tulvik").empty(); })) << day_log();
  // Hidden to the tray, with the notice that says so; the program runs on.
  ASSERT_TRUE(wait_until([&] { return !session_.notifications().empty(); })) << day_log();
  EXPECT_TRUE(fs::exists(pid_file()));

  // The watcher goes away: the window is all there is again.
  ASSERT_TRUE(end_tray_host());
  ASSERT_FALSE(wait_for_main_window().empty()) << day_log();
  EXPECT_EQ(count(day_log(), kNoTrayHostLine), 2u) << day_log();
  program_->signal(SIGTERM);
  EXPECT_EQ(program_->wait_exit(), 0);
}

TEST_F(TrayAndLinks, AnX11SystemTrayAloneKeepsTheWindowHiddenUntilItGoes) {
  ASSERT_TRUE(end_tray_host());
  auto x11_tray = std::make_unique<FakeX11Tray>();
  ASSERT_TRUE(x11_tray->ready());
  start();
  // The page loads after setup: had setup shown the window, it would show by now.
  ASSERT_TRUE(wait_until([&] { return page_is_ready(server_); })) << day_log();
  EXPECT_TRUE(session_.visible_windows("Tulvik").empty());
  EXPECT_EQ(count(day_log(), kNoTrayHostLine), 0u) << day_log();

  x11_tray.reset();
  ASSERT_FALSE(wait_for_main_window().empty()) << day_log();
  EXPECT_EQ(count(day_log(), kNoTrayHostLine), 1u) << day_log();
  program_->signal(SIGTERM);
  EXPECT_EQ(program_->wait_exit(), 0);
}

// With no session bus to meet on, the instance lock keeps a second launch from running on its own.
TEST_F(TrayAndLinks, WithoutASessionBusASecondLaunchHandsOverAndEnds) {
  env_.emplace_back("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent");
  start();
  ASSERT_TRUE(wait_until([&] { return page_is_ready(server_); })) << day_log();
  expect_handed_over("tulvik://no/bus");
  std::string log = day_log();
  EXPECT_EQ(count(log, " logging started at "), 2u) << log;
  EXPECT_EQ(count(log, "[menubar-pid] wrote pid="), 1u) << log;
  program_->signal(SIGTERM);
  EXPECT_EQ(program_->wait_exit(), 0);
}

// A launch from a terminal without a display hands its link over before it would need one.
TEST_F(TrayAndLinks, ASecondLaunchWithoutADisplayHandsOverItsLink) {
  start();
  ASSERT_TRUE(wait_until([&] { return page_is_ready(server_); })) << day_log();
  expect_handed_over("tulvik://no/display", {"-u", "DISPLAY", "-u", "WAYLAND_DISPLAY"});
  // A launch that is not in the instance's runtime folder finds it on the session bus instead.
  expect_handed_over("tulvik://other/runtime", {"XDG_RUNTIME_DIR=" + (home_ / "other-runtime").string()});
  EXPECT_EQ(count(day_log(), "[menubar-pid] wrote pid="), 1u);
  program_->signal(SIGTERM);
  EXPECT_EQ(program_->wait_exit(), 0);
}

// Only the instance needs a display. Without one it says so and ends; the socket it leaves behind is
// replaced by the next instance.
TEST_F(TrayAndLinks, AFirstLaunchWithoutADisplayEndsWithALine) {
  ASSERT_EQ(run({"env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", kProgram, "tulvik://lost"}), 1);
  std::string log = day_log();
  EXPECT_NE(log.find("\n[startup] cannot open a display, and no running instance takes this launch\n"),
            std::string::npos)
      << log;
  EXPECT_FALSE(fs::exists(pid_file()));
  EXPECT_TRUE(fs::exists(home_ / "runtime" / "com.tulvikai.desktop.sock"));

  start();
  ASSERT_TRUE(wait_until([&] { return page_is_ready(server_); })) << day_log();
  expect_handed_over("tulvik://next/instance");
  program_->signal(SIGTERM);
  EXPECT_EQ(program_->wait_exit(), 0);
}

}  // namespace
}  // namespace tulvik::testing
