// The real program (its test build) ends while a streamed Claude Code run is going on. The tool is the
// stand-in tests/fakes/fake_claude, which starts a grandchild on its streams, as the tool runs a shell
// for a tool call. At a normal end nothing of the tool's process group is left, nor what a run that
// ended before left behind; a program killed outright takes the tool and what it started with it. The
// start page runs the calls that the test hands it.
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <memory>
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

namespace tulvik::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class ClaudeRunAtTheEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!session_.ready() || !tray_.ready()) {
      GTEST_SKIP() << "needs a display and a D-Bus session (scripts/test provides them)";
    }
    auto env = test_program_env(home_, proxy_.url(), cert_, web_host());
    env.emplace_back("TULVIK_DISABLE_FILE_LOG", "");
    env.emplace_back("TULVIK_CLAUDE_PATH", TULVIK_SOURCE_DIR "/tests/fakes/fake_claude");
    program_ = std::make_unique<RunningProgram>(fs::path(TULVIK_DESKTOP_TEST_PROGRAM), env);
  }

  // Starts a streamed run whose tool starts a grandchild, and answers the tool's process id, which is
  // that of its process group.
  pid_t start_run() {
    fs::path ids = home_ / "tree.json";
    json plan = {{"tree", ids.string()}, {"sleepMs", 60000}};
    json answer = server_.call("claude_stream_start", {{"opts", {{"requestId", "run"}, {"prompt", plan.dump()}}}});
    EXPECT_EQ(answer, (json{{"cmd", "claude_stream_start"}, {"ok", true}, {"value", nullptr}})) << program_->log();
    EXPECT_TRUE(wait_until([&] { return fs::exists(ids); })) << program_->log();
    return json::parse(read_text(ids))["pid"].get<pid_t>();
  }

  FakeTrayHost tray_;
  DesktopSession session_;
  TempDir home_;
  TestCertificate cert_{{web_host()}};
  CommandPageServer server_{cert_};
  ConnectProxy proxy_{server_.port()};
  std::unique_ptr<RunningProgram> program_;
};

TEST_F(ClaudeRunAtTheEnd, ANormalEndLeavesNothingThatTheToolStarted) {
  pid_t tool = start_run();
  program_->signal(SIGTERM);
  EXPECT_EQ(program_->wait_exit(), 0) << program_->log();
  EXPECT_EQ(live_group_members(tool), std::vector<pid_t>{});
}

// The tool ends at once and leaves a background process in its group and one in a session of its own;
// the program's end stops both.
TEST_F(ClaudeRunAtTheEnd, ANormalEndStopsWhatAFinishedRunLeft) {
  fs::path ids = home_ / "tree.json";
  fs::path holder = home_ / "holder";
  json plan = {{"tree", ids.string()}, {"session", holder.string()}};
  json answer = server_.call("claude_stream_start", {{"opts", {{"requestId", "run"}, {"prompt", plan.dump()}}}});
  EXPECT_EQ(answer, (json{{"cmd", "claude_stream_start"}, {"ok", true}, {"value", nullptr}})) << program_->log();
  ASSERT_TRUE(wait_until([&] { return fs::exists(ids) && fs::exists(holder); })) << program_->log();
  json tree = json::parse(read_text(ids));
  const pid_t tool = tree["pid"].get<pid_t>();
  const std::vector<pid_t> left = {tree["grandchild"].get<pid_t>(), std::stoi(read_text(holder))};
  EXPECT_TRUE(wait_until([&] { return !process_alive(tool); }));

  program_->signal(SIGTERM);
  EXPECT_EQ(program_->wait_exit(), 0) << program_->log();
  for (pid_t process : left) {
    EXPECT_FALSE(process_alive(process)) << process;
    if (process_alive(process)) ::kill(process, SIGKILL);
  }
}

// The tool runs and has started a process in its group and one in a session of its own: a program
// killed outright takes all three with it.
TEST_F(ClaudeRunAtTheEnd, AProgramKilledOutrightTakesTheToolAndWhatItStartedWithIt) {
  fs::path ids = home_ / "tree.json";
  fs::path holder = home_ / "holder";
  json plan = {{"tree", ids.string()}, {"session", holder.string()}, {"sleepMs", 60000}};
  json answer = server_.call("claude_stream_start", {{"opts", {{"requestId", "run"}, {"prompt", plan.dump()}}}});
  EXPECT_EQ(answer, (json{{"cmd", "claude_stream_start"}, {"ok", true}, {"value", nullptr}})) << program_->log();
  ASSERT_TRUE(wait_until([&] { return fs::exists(ids) && fs::exists(holder); })) << program_->log();
  json tree = json::parse(read_text(ids));
  const std::vector<pid_t> started = {tree["pid"].get<pid_t>(), tree["grandchild"].get<pid_t>(),
                                      std::stoi(read_text(holder))};
  program_->signal(SIGKILL);
  EXPECT_EQ(program_->wait_exit(), std::nullopt);
  for (pid_t process : started) {
    EXPECT_TRUE(wait_until([&] { return !process_alive(process); })) << process;
    if (process_alive(process)) ::kill(process, SIGKILL);
  }
}

}  // namespace
}  // namespace tulvik::testing
