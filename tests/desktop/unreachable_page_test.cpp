// The main window when its web service cannot be reached, with the real program (its test build) on a
// virtual display. Its web views reach the service only through a local proxy, which is not up when the
// program starts, as before the network has come up at login: the main window then shows the
// program's own unreachable page. Once the proxy and the service are up, the window loads the web
// application by itself (or when the page's "Retry" is pressed), and the application's page can call
// the program again. The test build writes the address and text of each page that the main window
// has loaded to a file, which the test reads.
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
#include "support/page_server.hpp"
#include "support/desktop_session.hpp"
#include "support/file_helpers.hpp"
#include "support/temp_dir.hpp"

namespace tulvik::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::string start_page() { return std::string(config::kWebBaseUrl) + "/?source=desktop"; }

constexpr const char* kUnreachablePage = "tulvik-app://localhost/unreachable.html?";

// The web application's start page: it calls the program and reports the answer.
constexpr const char* kApplicationPage = R"(<!doctype html><html><head><meta charset="utf-8">
<title>Tulvik test page</title></head><body><h1>The web application</h1><script>
window.__TULVIK__.core.invoke('get_session', {}).then(
  value => fetch('/report', { method: 'POST', body: JSON.stringify({ page: location.href, value }) }));
</script></body></html>)";

// The address and the text of the page that the main window loaded last.
struct LoadedPage {
  std::string url;
  std::string text;
};

class UnreachableService : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!session_.ready()) GTEST_SKIP() << "needs a display and a D-Bus session (scripts/test provides them)";
  }

  // Starts the program, its loads of the service `retry_ms` apart while the unreachable page shows, and
  // `timeout_ms` for a load of the service to be answered.
  void start_program(int retry_ms, int timeout_ms = 60000) {
    auto env = test_program_env(home_, "http://127.0.0.1:" + std::to_string(proxy_port_), cert_, web_host());
    env.emplace_back("TULVIK_DISABLE_FILE_LOG", "");
    env.emplace_back("TULVIK_TEST_UNREACHABLE_RETRY_MS", std::to_string(retry_ms));
    env.emplace_back("TULVIK_TEST_UNREACHABLE_TIMEOUT_MS", std::to_string(timeout_ms));
    env.emplace_back("TULVIK_TEST_PAGE_TEXT", page_file().string());
    program_ = std::make_unique<RunningProgram>(fs::path(TULVIK_DESKTOP_TEST_PROGRAM), env);
  }

  // The network comes up: the service, and the proxy through which the program reaches it.
  void bring_up_service(int status, const std::string& page) {
    service_ = std::make_unique<PageServer>(cert_, std::map<std::string, PageServer::Page>{{"/", {page, status}}});
    proxy_ = std::make_unique<ConnectProxy>(service_->port(), proxy_port_);
  }

  fs::path page_file() const { return home_ / "page.txt"; }

  LoadedPage loaded_page() const {
    std::string content = read_text(page_file());
    size_t end = content.find('\n');
    if (end == std::string::npos) return {};
    return {content.substr(0, end), content.substr(end + 1)};
  }

  bool shows_unreachable_page() const { return loaded_page().url.starts_with(kUnreachablePage); }

  // The id of the main window, shown.
  std::string show_window() {
    program_->signal(SIGUSR2);  // the test build's stand-in for the tray's "show"
    std::vector<std::string> shown;
    EXPECT_TRUE(wait_until([&] { return !(shown = session_.visible_windows("Tulvik")).empty(); }))
        << program_->log();
    return shown.empty() ? "" : shown[0];
  }

  // Whether the web application's page has sent `report`.
  bool reported(const json& report) const {
    if (!service_) return false;
    for (const json& received : service_->reports()) {
      if (received == report) return true;
    }
    return false;
  }

  // Whether the web application's page has called the program and reported the answer.
  bool application_answered() const { return reported(json{{"page", start_page()}, {"value", nullptr}}); }

  DesktopSession session_;
  TempDir home_;
  TestCertificate cert_{{web_host()}};
  int proxy_port_ = unused_port();
  std::unique_ptr<PageServer> service_;
  std::unique_ptr<ConnectProxy> proxy_;
  std::unique_ptr<RunningProgram> program_;
};

TEST_F(UnreachableService, ShowsItsPageAndLoadsTheServiceByItselfOnceItAnswers) {
  start_program(1000);
  ASSERT_TRUE(wait_until([&] { return shows_unreachable_page(); })) << program_->log();
  EXPECT_EQ(loaded_page().text,
            "Tulvik\nThe Tulvik service cannot be reached right now.\n\n"
            "Could not connect to proxy server 127.0.0.1: Connection refused\n\nRetry");

  std::string window = show_window();
  ASSERT_FALSE(window.empty());
  fs::create_directories(TULVIK_BINARY_DIR "/test-artifacts");
  std::this_thread::sleep_for(std::chrono::seconds(1));  // let the page paint; the shot is for people
  run_tool({"/usr/bin/import", "-window", window, TULVIK_BINARY_DIR "/test-artifacts/unreachable-page.png"});

  bring_up_service(200, kApplicationPage);
  ASSERT_TRUE(wait_until([&] { return application_answered() && loaded_page().url == start_page(); }))
      << program_->log();
  EXPECT_EQ(loaded_page().text, "The web application");
}

TEST_F(UnreachableService, RetryLoadsTheService) {
  start_program(3600 * 1000);  // no retry of its own within the test
  ASSERT_TRUE(wait_until([&] { return shows_unreachable_page(); })) << program_->log();
  bring_up_service(200, kApplicationPage);
  std::string window = show_window();
  ASSERT_FALSE(window.empty());
  // The button is the page's only control: the first Tab reaches it.
  run_tool({"xdotool", "windowactivate", "--sync", window, "key", "--clearmodifiers", "Tab", "Return"});
  ASSERT_TRUE(wait_until([&] { return application_answered() && loaded_page().url == start_page(); }))
      << program_->log();
}

TEST_F(UnreachableService, AServiceThatNeverAnswersTimesOutAndLoadsOnceItAnswers) {
  auto hung = std::make_unique<SilentPort>(proxy_port_);
  start_program(1000, 1500);
  ASSERT_TRUE(wait_until([&] { return shows_unreachable_page(); })) << program_->log();
  EXPECT_EQ(loaded_page().text,
            "Tulvik\nThe Tulvik service cannot be reached right now.\n\ntimed out\n\nRetry");

  hung.reset();
  bring_up_service(200, kApplicationPage);
  ASSERT_TRUE(wait_until([&] { return application_answered() && loaded_page().url == start_page(); }))
      << program_->log();
}

// The application goes back in its history once, to the unreachable page that showed before it: that
// page loads the service again, and the application reports its second start.
TEST_F(UnreachableService, GoingBackToItsPageLoadsTheServiceAgain) {
  constexpr const char* kGoingBack = R"(<!doctype html><html><body><h1>Back</h1><script>
if (sessionStorage.getItem('went back')) {
  fetch('/report', { method: 'POST', body: JSON.stringify({ page: location.href, returned: true }) });
} else {
  sessionStorage.setItem('went back', 'yes');
  history.back();
}
</script></body></html>)";
  start_program(1000);
  ASSERT_TRUE(wait_until([&] { return shows_unreachable_page(); })) << program_->log();
  bring_up_service(200, kGoingBack);
  ASSERT_TRUE(wait_until([&] { return reported(json{{"page", start_page()}, {"returned", true}}); }))
      << program_->log();
}

TEST_F(UnreachableService, AnErrorPageOfTheServiceShowsAsItIs) {
  bring_up_service(503, "<!doctype html><html><body><h1>Down for maintenance</h1></body></html>");
  start_program(1000);
  ASSERT_TRUE(wait_until([&] { return !loaded_page().url.empty(); })) << program_->log();
  EXPECT_EQ(loaded_page().url, start_page());
  EXPECT_EQ(loaded_page().text, "Down for maintenance");
}

}  // namespace
}  // namespace tulvik::testing
