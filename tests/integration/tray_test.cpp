// The tray: its menu and icon as the host receives them, and what each id of the action table does on
// the in-memory host, against a fake web service, a fake release feed, the voice daemon's fixed port
// and a stand-in chat relay.
#include "app/tray.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <cstdlib>

#include "features/account/auth.hpp"
#include "features/account/web_api.hpp"
#include "config/build_settings.hpp"
#include "fakes/fake_voice_daemon.hpp"
#include "fakes/fake_web_service.hpp"
#include "support/fake_host.hpp"
#include "support/file_helpers.hpp"
#include "support/stderr_capture.hpp"
#include "support/temp_dir.hpp"
#include "support/timing.hpp"
#include "support/wait_until.hpp"

namespace tulvik {
namespace {

namespace fs = std::filesystem;
using testing::FakeHost;
using testing::StderrCapture;
using testing::wait_until;

// The feature switches send their PATCH here. The fixture answers each one with the fixed status
// below, whichever flag was sent.
constexpr const char* kEmbodyPath = "/api/embody/status";
constexpr const char* kEmbodyStatus =
    R"({"ears_enabled":true,"eyes_enabled":true,"feet_enabled":true,"updated_at":null})";

// Expected page addresses start from the built-in web address, not from the fake service's: the
// tray opens pages there, while its requests go to the configured base URL.
std::string page(const std::string& rest) { return std::string(config::kWebBaseUrl) + rest; }

// One line per entry: kind, id, label, and "off" for a disabled one; a submenu's entries indented.
std::string describe(const std::vector<MenuEntry>& entries, const std::string& indent = "") {
  // Calls itself for the entries of a submenu with two more spaces of indent. An entry without
  // children adds nothing, which ends the recursion.
  std::string text;
  for (const MenuEntry& e : entries) {
    const char* kind = e.kind == MenuEntry::Kind::Item ? "item" : e.kind == MenuEntry::Kind::Separator ? "---" : "sub";
    text += indent + kind;
    if (e.kind != MenuEntry::Kind::Separator) text += " " + e.id + " " + e.label;
    if (!e.enabled) text += " off";
    text += "\n";
    text += describe(e.entries, indent + "  ");
  }
  return text;
}

// Each test gets its own host, web service and temporary folder, and starts without a stored
// session. Menu choices go through `handle_tray_menu_event`, mostly by id alone and without
// building the icon.
class Tray : public ::testing::Test {
 protected:
  // PATH has to be set when a test starts, because a string cannot be made from a null pointer. It
  // is saved before a test body changes it.
  Tray() : saved_path_(std::getenv("PATH")) {
    host_.set_app_data_dir(dir_ / "data");
    setenv("XDG_DATA_HOME", (dir_ / "local").c_str(), 1);
    host_.configured.web_base_url = service_.base_url();
    service_.respond("PATCH", kEmbodyPath, {200, kEmbodyStatus});
  }
  ~Tray() override {
    // The environment belongs to the whole process, so a changed search path would otherwise reach
    // the tests that run after this one.
    setenv("PATH", saved_path_.c_str(), 1);
  }

  // The token "access-1" stored here is the one that the switch requests must carry in their
  // Authorization header.
  void sign_in() { ASSERT_TRUE(save_session(host_, {"access-1", "refresh-1", 4102444800, "u-1", std::nullopt})); }

  // Puts the companion programs `names` (and nothing else of this test) before the search path.
  void install_companions(std::initializer_list<const char*> names) {
    // An empty list still puts a folder in front, but an empty one. A companion is then found just
    // if the machine's own search path has it, so tests of a missing companion need a machine
    // without one.
    fs::path bin = dir_ / "companions";
    fs::create_directories(bin);
    for (const char* name : names) {
      // A script that ends at once is enough, and the permissions set below make it a program that
      // can be run.
      testing::write_text(bin / name, "#!/bin/sh\nexit 0\n");
      fs::permissions(bin / name, fs::perms::owner_all);
    }
    // Built from the saved path and not from the current one, so a second call replaces the folder
    // in front instead of adding another.
    setenv("PATH", (bin.string() + ":" + saved_path_).c_str(), 1);
  }

  // Whether the host and the web service saw nothing at all.
  bool untouched() const {
    return host_.opened_urls().empty() && host_.window_calls().empty() && host_.exit_codes().empty() &&
           host_.events().empty() && host_.created_windows().empty() && service_.requests().empty();
  }

  // Declared first and so destroyed last: the folder outlives the host whose data folder lies in
  // it.
  testing::TempDir dir_;
  FakeHost host_;
  testing::FakeWebService service_;
  std::string saved_path_;
};

// The count of 13 is nine items, three separators and the submenu as one entry. The submenu's own
// three entries are not part of it.
TEST_F(Tray, TheMenuHasItsThirteenEntriesAndTheSubmenuItsThree) {
  ASSERT_TRUE(build_tray(host_, host_.state));
  auto icons = host_.tray_icons();
  ASSERT_EQ(icons.size(), 1u);
  EXPECT_EQ(icons[0].id, "tulvik-main-tray");
  EXPECT_EQ(icons[0].tooltip, "Tulvik");
  EXPECT_TRUE(icons[0].menu_on_left_click);
  EXPECT_EQ(icons[0].menu.size(), 13u);
  EXPECT_EQ(describe(icons[0].menu),
            "item tray_open 💬 Main Window を開く\n"
            "item tray_open_web 🌐 Web UI を開く\n"
            "---\n"
            "item tray_open_schedule 📅 今日のスケジュールを見る\n"
            "sub tray_meetings_submenu 📝 直近の議事録\n"
            "  item tray_meeting_placeholder (録音履歴 は Stage 9.2 で 表示) off\n"
            "  ---\n"
            "  item tray_open_meetings 一覧 を 見る\n"
            "item tray_open_chat 💬 チャット窓を開く (β)\n"
            "item tray_open_wiki 🔍 知識ベースを検索\n"
            "---\n"
            "item tray_open_settings ⚙️ 設定・BYOK・出力先...\n"
            "item tray_check_update 🔄 アップデート を 確認\n"
            "item tray_about ℹ️ Tulvik について (バージョン情報)\n"
            "---\n"
            "item tray_quit 🚪 Tulvik を 終了\n");

  // The icon's events reach the action table.
  ASSERT_TRUE(host_.choose_tray_item("tulvik-main-tray", "tray_quit"));
  EXPECT_EQ(host_.exit_codes(), std::vector<int>{0});
  // A second icon with that id is refused.
  EXPECT_FALSE(build_tray(host_, host_.state));
}

TEST_F(Tray, TheIconIsASolidRibbonWithANotchOnTransparent) {
  ASSERT_TRUE(build_tray(host_, host_.state));
  // A copy, because `at` below returns pointers into its pixels and they have to stay valid for
  // the whole test.
  const Image icon = host_.tray_icons().at(0).icon;
  ASSERT_EQ(icon.width, 64);
  ASSERT_EQ(icon.height, 64);
  // Pixels lie row by row with four bytes each, so (32, 20) starts at byte (20 * 64 + 32) * 4 =
  // 5248.
  auto at = [&](int x, int y) { return &icon.rgba[static_cast<size_t>(y * 64 + x) * 4]; };
  auto opaque = [&](int x, int y) { return at(x, y)[3] == 0xFF; };
  for (int i = 0; i < 64 * 64; ++i) {
    const uint8_t* p = &icon.rgba[static_cast<size_t>(i) * 4];
    // A pixel is either the exact colour at full opacity or fully transparent. Softened edges with
    // values in between would fail here.
    bool brand = p[0] == 0xD9 && p[1] == 0x77 && p[2] == 0x57 && p[3] == 0xFF;
    ASSERT_TRUE(brand || p[3] == 0) << "pixel " << i % 64 << "," << i / 64;
  }
  EXPECT_FALSE(opaque(0, 0));
  EXPECT_FALSE(opaque(63, 63));
  EXPECT_TRUE(opaque(32, 20));
  // The notch: the lower edge is cut up in the middle, its two tails stand.
  EXPECT_TRUE(opaque(31, 40));
  // Row 56 is open in the middle at column 31, while the tails stand at columns 17 and 46, which
  // mirror each other in a width of 64 (17 + 46 = 63).
  EXPECT_FALSE(opaque(31, 56));
  EXPECT_TRUE(opaque(17, 56));
  EXPECT_TRUE(opaque(46, 56));
}

// The table also holds ids for ears, eyes, voice and feet that are not in the built menu: the
// action table answers to them all the same.
TEST_F(Tray, PagesOpenUnderTheWebServiceWithTheTrayMarkerFirst) {
  const std::pair<const char*, const char*> cases[] = {
      {"tray_about", "/about?source=tray"},
      {"tray_open_web", "/me?source=tray"},
      {"tray_open_wiki", "/wiki?source=tray"},
      {"tray_open_schedule", "/me?source=tray&focus=today"},
      {"tray_open_meetings", "/meetings?source=tray"},
      {"tray_open_settings", "/settings?source=tray"},
      {"tray_ears_open_list", "/meetings?source=tray&source=ears"},
      {"tray_eyes_open_apps", "/diary?source=tray&source=eyes"},
      {"tray_eyes_open_diary", "/diary?source=tray&focus=today&source=eyes"},
      {"tray_voice_open_dict", "/me/voice?source=tray&source=voice"},
      {"tray_ears_open_latest", "/meetings?source=tray&source=ears"},
      {"tray_feet_open_shared", "/projects?source=tray&scope=shared&source=feet"},
  };
  StderrCapture log;
  host_.fail_open_url("no browser");  // dropped without a word
  std::vector<std::string> expected;
  for (const auto& [id, address] : cases) {
    handle_tray_menu_event(host_, host_.state, id);
    expected.push_back(page(address));
  }
  EXPECT_EQ(host_.opened_urls(), expected);
  EXPECT_TRUE(host_.window_calls().empty());
  EXPECT_TRUE(log.lines().empty());
  // A page that brings its own query keeps it in front. The marker is then joined with "&" and the
  // extra part follows it.
  EXPECT_EQ(tray_web_url("/a?b=1", "c=2"), page("/a?b=1&source=tray&c=2"));
}

// The near misses differ by a trailing space, a capital, a wrong letter or added characters, so an
// id has to match in full. The disabled placeholder, the submenu and the icon's own id have no
// action either.
TEST_F(Tray, UnknownIdsDoNothing) {
  for (const char* id : {"", "tray_open ", "Tray_open", "tray_meeting_placeholder", "tray_meetings_submenu",
                         "tray_opem", "tray_quit_", "tray_feet_open_sharedx", "tulvik-main-tray"}) {
    handle_tray_menu_event(host_, host_.state, id);
  }
  EXPECT_TRUE(untouched());
}

TEST_F(Tray, OpenShowsRestoresAndFocusesTheMainWindowAndQuitExitsWithZero) {
  using testing::WindowCall;
  // Reduces the recorded calls to window and action, in order. The record is never cleared in this
  // test, so later checks use running totals.
  auto calls = [this] {
    std::vector<std::pair<std::string, WindowAction>> out;
    for (const WindowCall& c : host_.window_calls()) out.emplace_back(c.label, c.action);
    return out;
  };
  const std::vector<std::pair<std::string, WindowAction>> raise = {
      {"main", WindowAction::Show}, {"main", WindowAction::Unminimize}, {"main", WindowAction::Focus}};
  handle_tray_menu_event(host_, host_.state, "tray_open");
  EXPECT_TRUE(host_.is_visible("main"));
  EXPECT_EQ(calls(), raise);

  host_.fail_window_actions("refused");  // every call is still made
  handle_tray_menu_event(host_, host_.state, "tray_open");
  // Three calls from before and three more: a refused Show does not keep Unminimize and Focus from
  // being tried.
  EXPECT_EQ(calls().size(), 6u);

  host_.remove_window("main");
  handle_tray_menu_event(host_, host_.state, "tray_open");
  // Still six, because nothing is called on a window that no longer exists.
  EXPECT_EQ(calls().size(), 6u);

  handle_tray_menu_event(host_, host_.state, "tray_quit");
  EXPECT_EQ(host_.exit_codes(), std::vector<int>{0});
}

// One watch is followed through the loss, return and second loss of the tray host, then a fresh
// host starts without one. Each loss raises the window and writes one line.
TEST_F(Tray, WithoutATrayHostTheMainWindowIsShownAtOnceAndEachTimeTheLastOneGoes) {
  const std::vector<WindowAction> raise = {WindowAction::Show, WindowAction::Unminimize, WindowAction::Focus};
  auto actions = [this] {
    std::vector<WindowAction> out;
    for (const testing::WindowCall& c : host_.window_calls()) out.push_back(c.action);
    return out;
  };
  const std::string line = "[tray] no tray host; showing the main window";
  StderrCapture log;

  // With a tray host the window stays hidden.
  watch_tray_host(host_);
  EXPECT_TRUE(untouched());
  EXPECT_TRUE(log.lines().empty());

  // The last one goes, another comes (nothing happens), and that one goes too.
  host_.set_tray_host(false);
  EXPECT_TRUE(host_.is_visible("main"));
  EXPECT_EQ(actions(), raise);
  // Hidden by hand, so that the next checks can tell a new raise from the window still being
  // visible after the first.
  ASSERT_TRUE(host_.window_action("main", WindowAction::Hide));
  host_.set_tray_host(true);
  // The return of a tray host neither raises nor writes a line; the window stays as it was.
  EXPECT_FALSE(host_.is_visible("main"));
  host_.set_tray_host(false);
  EXPECT_TRUE(host_.is_visible("main"));
  EXPECT_EQ(log.lines(), (std::vector<std::string>{line, line}));

  // None at the start: shown at once.
  FakeHost bare;
  // Set before the watch begins, so the call itself has to notice that there is no tray host,
  // without waiting for a change.
  bare.set_tray_host(false);
  watch_tray_host(bare);
  EXPECT_TRUE(bare.is_visible("main"));
  EXPECT_EQ(log.lines(), (std::vector<std::string>{line, line, line}));
}

TEST_F(Tray, FeatureSwitchesSendOnePatchOfOneFlag) {
  sign_in();
  // The feet switches have no companion here and still go through, so the check for an installed
  // program concerns ears and eyes.
  install_companions({"tulvik-ears", "tulvik-eyes"});
  const std::pair<const char*, const char*> cases[] = {
      {"tray_ears_enable", R"({"ears_enabled":true})"},   {"tray_eyes_enable", R"({"eyes_enabled":true})"},
      {"tray_feet_enable", R"({"feet_enabled":true})"},   {"tray_ears_disable", R"({"ears_enabled":false})"},
      {"tray_eyes_disable", R"({"eyes_enabled":false})"}, {"tray_feet_disable", R"({"feet_enabled":false})"},
  };
  StderrCapture log;
  size_t sent = 0;
  for (const auto& [id, body] : cases) {
    handle_tray_menu_event(host_, host_.state, id);
    // The request is sent after the handler has returned, so the test has to wait for it. Waiting
    // in each round also keeps the requests in the order of the table.
    ASSERT_TRUE(wait_until([&] { return service_.requests_to(kEmbodyPath).size() == sent + 1; })) << id;
    // Reads the newest request and counts it in the same step, so the next round waits for one
    // more.
    auto request = service_.requests_to(kEmbodyPath)[sent++];
    EXPECT_EQ(request.method, "PATCH") << id;
    EXPECT_EQ(request.body, body) << id;
    EXPECT_EQ(request.header("Authorization"), "Bearer access-1");
  }
  EXPECT_TRUE(host_.opened_urls().empty());
  EXPECT_TRUE(host_.events().empty());  // the answered status goes nowhere
  EXPECT_TRUE(log.lines().empty());
}

// With a session stored and the companions absent, the install page with the feature's name in its
// query takes the place of the PATCH.
TEST_F(Tray, EarsAndEyesWithoutTheirCompanionOpenTheInstallPageInstead) {
  sign_in();
  install_companions({});
  handle_tray_menu_event(host_, host_.state, "tray_ears_enable");
  handle_tray_menu_event(host_, host_.state, "tray_eyes_enable");
  EXPECT_EQ(host_.opened_urls(), (std::vector<std::string>{page("/embody/install?source=tray&embody=ears"),
                                                           page("/embody/install?source=tray&embody=eyes")}));
  EXPECT_TRUE(service_.requests().empty());  // the choice was made before returning: no task was started
}

TEST_F(Tray, AFailedSwitchLogsTheLineOfItsInstance) {
  install_companions({"tulvik-ears", "tulvik-eyes"});  // and no session is stored
  StderrCapture log;
  for (const char* id : {"tray_ears_enable", "tray_ears_disable", "tray_eyes_enable", "tray_eyes_disable",
                         "tray_feet_enable", "tray_feet_disable"}) {
    size_t before = log.lines().size();
    handle_tray_menu_event(host_, host_.state, id);
    // One line is awaited before the next choice is made, since the tasks could otherwise finish
    // in another order than the list below.
    ASSERT_TRUE(wait_until([&] { return log.lines().size() == before + 1; })) << id;
  }
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "[tray] ears_enable failed: no auth session",
                             "[tray] ears_disable failed: no auth session",
                             "[tray] eyes_enable failed: no auth session",
                             "[tray] eyes_disable failed: no auth session",
                             "[tray] feet_enable failed: no auth session",
                             "[tray] feet_disable failed: no auth session",
                         }));
  // The companions are installed, so the missing session is what fails the switches, and no
  // install page is opened for it.
  EXPECT_TRUE(host_.opened_urls().empty());
}

// Two choices in a row lead to two separate checks: the second is neither dropped nor merged with
// the first.
TEST_F(Tray, EachUpdateCheckStartsAfterItsDelay) {
  host_.configured.updater.endpoint = service_.base_url() + "/latest.json";  // answered 404: the check fails
  host_.configured.timing.update_check_delay = Millis(10);
  handle_tray_menu_event(host_, host_.state, "tray_check_update");
  handle_tray_menu_event(host_, host_.state, "tray_check_update");
  EXPECT_TRUE(wait_until([&] { return service_.requests_to("/latest.json").size() == 2; }));
  // Two status events for each check make four, the first of them being "checking".
  EXPECT_TRUE(wait_until([&] { return host_.events_named("tulvik:update-status").size() == 4; }));
  EXPECT_EQ(host_.events_named("tulvik:update-status")[0].payload, nlohmann::json({{"kind", "checking"}}));
  // A failed check must not be reported as having found no update.
  EXPECT_TRUE(host_.events_named("tulvik:update-none").empty());
}

TEST_F(Tray, VoiceEntriesTalkToTheDaemon) {
  testing::FakeVoiceDaemon daemon;
  host_.configured.voice_daemon_base = daemon.base();
  // The toggle asks for the state first and acts on the answer. With "idle" it starts a recording,
  // so one choice leads to two requests.
  daemon.answer("GET", "/control/status", {200, R"({"state":"idle","recording":false})"});
  daemon.answer("POST", "/control/start_recording", {200, R"({"state":"recording","recording":true})"});
  daemon.answer("POST", "/control/cancel_recording", {200, R"({"state":"idle","recording":false})"});
  handle_tray_menu_event(host_, host_.state, "tray_voice_toggle");
  ASSERT_TRUE(wait_until([&] { return daemon.requests().size() == 2; }));
  handle_tray_menu_event(host_, host_.state, "tray_voice_cancel");
  // Cancelling sends its request without asking for the state, so the total goes from two to
  // three.
  ASSERT_TRUE(wait_until([&] { return daemon.requests().size() == 3; }));
  auto requests = daemon.requests();
  EXPECT_EQ(requests[0].path, "/control/status");
  EXPECT_EQ(requests[1].path, "/control/start_recording");
  EXPECT_EQ(requests[2].path, "/control/cancel_recording");
}

TEST_F(Tray, TheChatEntryOpensTheChatWindowOrLogsWhyNot) {
  httplib::Server relay;  // something listening counts as the running relay
  // No thread serves requests on this port; that it is open is enough for the relay to count as
  // running.
  int port = relay.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  host_.configured.relay_port = static_cast<uint16_t>(port);
  handle_tray_menu_event(host_, host_.state, "tray_open_chat");
  // The window is made after the handler has returned, once the port has been tried, so the test
  // waits for it.
  ASSERT_TRUE(wait_until([&] { return !host_.created_windows().empty(); }));
  EXPECT_EQ(host_.created_windows()[0].label, "chat");
  EXPECT_EQ(host_.created_windows()[0].url, "http://127.0.0.1:" + std::to_string(port));

  host_.configured.relay_port = 1;  // nothing listens, and there is no Node.js to start the relay with
  // Replaces the whole search path, not just its front, so that a Node.js installed on the machine
  // is not found either. The fixture's destructor puts the path back.
  setenv("PATH", (dir_ / "empty").c_str(), 1);
  StderrCapture log;
  handle_tray_menu_event(host_, host_.state, "tray_open_chat");
  ASSERT_TRUE(wait_until([&] { return !log.lines().empty(); }));
  // The beginning is compared alone, so the message may go on after the sentence that names the
  // cause.
  EXPECT_TRUE(log.lines()[0].starts_with("[tray] chat_window_open failed: Node.js が見つかりません。"))
      << log.lines()[0];
}

}  // namespace
}  // namespace tulvik
