// The real program (its test build) and the processes that it did not start itself: the user's default
// web browser, which GIO starts for the links that the page opens. The program reaps and stops only
// what it started, so links leave no ended child of the program behind, the program runs no thread that
// looks for such processes, and a browser that the handler started in a session of its own runs on
// after the program's end. The start page runs the calls that the test hands it.
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fakes/connect_proxy.hpp"
#include "fakes/fake_tray_host.hpp"
#include "support/command_page_server.hpp"
#include "support/desktop_session.hpp"
#include "support/file_helpers.hpp"
#include "support/process_group.hpp"
#include "support/temp_dir.hpp"
#include "support/wait_until.hpp"

namespace tulvik::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr int kLinks = 20;

// The ids of the processes whose parent is `parent` and that have ended (zombies).
std::vector<pid_t> ended_children(pid_t parent) {
  std::vector<pid_t> ended;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = read_text(entry.path() / "stat");
    if (stat.empty()) continue;
    std::istringstream after_name(stat.substr(stat.rfind(')') + 1));  // "pid (name) state ppid ..."
    char state = 0;
    pid_t ppid = 0;
    after_name >> state >> ppid;
    if (ppid == parent && state == 'Z') ended.push_back(std::stoi(name));
  }
  return ended;
}

// The names of the threads of the process `pid`.
std::vector<std::string> thread_names(pid_t pid) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    std::string name = read_text(entry.path() / "comm");
    if (!name.empty() && name.back() == '\n') name.pop_back();
    names.push_back(name);
  }
  return names;
}

class ProgramChildren : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!session_.ready() || !tray_.ready()) {
      GTEST_SKIP() << "needs a display and a D-Bus session (scripts/test provides them)";
    }
    env_ = test_program_env(home_, proxy_.url(), cert_, web_host());
    env_.emplace_back("TULVIK_DISABLE_FILE_LOG", "");
  }

  // Registers `script` as the session's default web browser, the way a desktop registers one.
  void register_browser(const std::string& script) {
    fs::path handler = home_ / "browser";
    write_text(handler, "#!/bin/sh\n" + script);
    fs::permissions(handler, fs::perms::owner_all);
    fs::create_directories(home_ / "data" / "applications");
    write_text(home_ / "data" / "applications" / "test-browser.desktop",
               "[Desktop Entry]\nType=Application\nName=Browser\nExec=" + handler.string() +
                   " %u\nMimeType=x-scheme-handler/https;\n");
    ASSERT_EQ(run_tool({"xdg-mime", "default", "test-browser.desktop", "x-scheme-handler/https"}, env_).code, 0);
  }

  void open_link(int n) {
    json answer = server_.call("open_external_url", {{"url", "https://example.test/" + std::to_string(n)}});
    EXPECT_EQ(answer, (json{{"cmd", "open_external_url"}, {"ok", true}, {"value", nullptr}}));
  }

  // The links opened so far, one a line.
  size_t opened() const {
    std::string text = read_text(home_ / "opened");
    return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
  }

  FakeTrayHost tray_;
  DesktopSession session_;
  TempDir home_;
  TestCertificate cert_{{web_host()}};
  CommandPageServer server_{cert_};
  ConnectProxy proxy_{server_.port()};
  std::vector<std::pair<std::string, std::string>> env_;
};

TEST_F(ProgramChildren, LinksThroughAHandlerThatEndsAtOnceLeaveNoEndedChild) {
  register_browser("printf '%s\\n' \"$1\" >> \"" + (home_ / "opened").string() + "\"\n");
  RunningProgram program(fs::path(TULVIK_DESKTOP_TEST_PROGRAM), env_);
  for (int n = 0; n < kLinks; ++n) open_link(n);
  ASSERT_TRUE(wait_until([&] { return opened() == kLinks; })) << program.log();
  EXPECT_TRUE(wait_until([&] { return ended_children(program.pid()).empty(); }))
      << ended_children(program.pid()).size() << " ended children";
  // Nothing in the program looks through the system's processes while it is idle.
  for (const std::string& name : thread_names(program.pid())) EXPECT_NE(name, "orphan-reaper");
  program.signal(SIGTERM);
  EXPECT_EQ(program.wait_exit(), 0) << program.log();
}

// The handler starts the browser in a session of its own and ends, as a launcher that detaches the
// browser does.
TEST_F(ProgramChildren, ABrowserInASessionOfItsOwnRunsOnAfterTheProgramsEnd) {
  const fs::path browser = home_ / "browser.pid";
  register_browser("setsid sh -c 'echo $$ > \"$0.tmp\" && mv \"$0.tmp\" \"$0\"; exec sleep 600' \"" +
                   browser.string() + "\" >/dev/null 2>&1 &\n");
  RunningProgram program(fs::path(TULVIK_DESKTOP_TEST_PROGRAM), env_);
  open_link(0);
  ASSERT_TRUE(wait_until([&] { return fs::exists(browser); })) << program.log();
  const pid_t started = std::stoi(read_text(browser));
  program.signal(SIGTERM);
  EXPECT_EQ(program.wait_exit(), 0) << program.log();
  EXPECT_TRUE(process_alive(started));
  ::kill(started, SIGKILL);
}

}  // namespace
}  // namespace tulvik::testing
