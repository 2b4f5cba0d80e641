// The restart that the page asks for with `updater_relaunch`, with the real program (its test build)
// run from a test install tree: once an install has replaced the tree, the restart runs the new
// program file with the same arguments and the old instance ends; a program file that cannot be
// started is answered to the page, and the program runs on. The new program file records its version
// and arguments and then runs the test build, which must come up as the instance. And the instance
// that a restart starts waits for the one it replaces to end instead of handing its launch to it. The
// start page runs the calls that the test hands it one at a time (from /next) and reports each outcome
// (to /report).
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>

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
#include "support/temp_dir.hpp"
#include "support/update_test_bed.hpp"

namespace tulvik::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class Relaunch : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!session_.ready() || !tray_.ready()) {
      GTEST_SKIP() << "needs a display and a D-Bus session (scripts/test provides them)";
    }
    // The instance that a restart starts outlives the program that started it; it then becomes a child
    // of this process, which can wait for it.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    fs::copy_file(kProgram, program(), fs::copy_options::overwrite_existing);
    env_ = test_program_env(home_, proxy_.url(), cert_, web_host());
    env_.emplace_back("TULVIK_DISABLE_FILE_LOG", "");
    program_ = std::make_unique<RunningProgram>(program(), env_, std::vector<std::string>{"--hidden", "a b"});
  }

  ~Relaunch() override {
    if (program_) program_->signal(SIGKILL);
    if (program_) program_->wait_exit();
    // Instances that a restart started and the test did not end (the test failed on the way).
    for (pid_t pid : replacement_instances()) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }

  // The program file of the installed tree: at first a copy of the test build.
  fs::path program() const { return bed_.install_dir / "bin" / "tulvik-desktop"; }
  fs::path pid_file() const { return home_ / "data" / "tulvik" / "menubar.pid"; }

  // The children of this process that run the test build.
  static std::vector<pid_t> replacement_instances() {
    std::vector<pid_t> pids;
    for (const auto& entry : fs::directory_iterator("/proc")) {
      std::string stat = read_text(entry.path() / "stat");
      size_t fields = stat.rfind(") ");
      if (fields == std::string::npos) continue;
      // After the name: the state, then the parent's process id.
      if (std::stoi(stat.substr(fields + 4)) != ::getpid()) continue;
      std::error_code error;
      if (fs::read_symlink(entry.path() / "exe", error) == fs::path(kProgram)) {
        pids.push_back(std::stoi(entry.path().filename().string()));
      }
    }
    return pids;
  }

  // Whether the process `watcher` holds a process descriptor of `watched`, as one waiting for its end
  // does.
  static bool watches_end_of(int watcher, int watched) {
    std::error_code error;
    for (fs::directory_iterator it("/proc/" + std::to_string(watcher) + "/fdinfo", error), end; !error && it != end;
         it.increment(error)) {
      if (read_text(it->path()).find("\nPid:\t" + std::to_string(watched) + "\n") != std::string::npos) return true;
    }
    return false;
  }

  static constexpr const char* kProgram = TULVIK_DESKTOP_TEST_PROGRAM;
  static constexpr const char* kAnotherLaunch = "[single-instance] another launch";

  FakeTrayHost tray_;
  DesktopSession session_;
  TempDir home_;
  UpdateTestBed bed_;
  TestCertificate cert_{{web_host()}};
  CommandPageServer server_{cert_};
  ConnectProxy proxy_{server_.port()};
  std::vector<std::pair<std::string, std::string>> env_;
  std::unique_ptr<RunningProgram> program_;
};

TEST_F(Relaunch, AfterAnInstallTheRestartRunsTheNewProgramFileAndAStartThatFailsIsAnswered) {
  ASSERT_TRUE(wait_until([&] { return fs::exists(pid_file()); })) << program_->log();
  const std::string old_pid = std::to_string(program_->pid());

  // A program file that cannot be started: the page hears why, and the program runs on.
  fs::permissions(program(), fs::perms::owner_read | fs::perms::owner_write);
  const std::string failure = "cannot start " + program().string() + ": Permission denied (os error 13)";
  EXPECT_EQ(server_.call("updater_relaunch"),
            (json{{"cmd", "updater_relaunch"}, {"ok", false}, {"value", "restart failed: " + failure}}))
      << program_->log();
  // It still answers; what the updater's state is depends on how far its own check at start-up has gone.
  json answer = server_.call("updater_status");
  EXPECT_EQ(answer["ok"], true) << answer;
  EXPECT_NE(program_->log().find("[startup] restart failed: " + failure + "\n"), std::string::npos) << program_->log();

  // An install replaces the tree; the restart runs the program file now at that path.
  bed_.swap_in_new_version(kProgram);
  server_.hand_out("updater_relaunch");
  EXPECT_EQ(program_->wait_exit(), 0) << program_->log();
  fs::path started = bed_.install_dir / "started-with.txt";
  ASSERT_TRUE(wait_until([&] { return fs::exists(started); })) << program_->log();
  EXPECT_EQ(read_text(bed_.install_dir / "started-version.txt"), "0.1.20\n");
  EXPECT_EQ(read_text(started), "--hidden\na b\n");

  // The new instance comes up as the instance: it writes the process-id file with its own id, and
  // ends on its own exit path.
  std::string pid;
  ASSERT_TRUE(wait_until([&] { return !(pid = read_text(pid_file())).empty() && pid != old_pid; }))
      << program_->log();
  pid_t replacement = std::stoi(pid);
  ASSERT_EQ(replacement_instances(), std::vector<pid_t>{replacement});
  ::kill(replacement, SIGTERM);
  int status = 0;
  ASSERT_EQ(::waitpid(replacement, &status, 0), replacement);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_FALSE(fs::exists(pid_file()));
}

TEST_F(Relaunch, TheNewInstanceWaitsForTheOneItReplacesInsteadOfHandingItsLaunchOver) {
  ASSERT_TRUE(wait_until([&] { return fs::exists(pid_file()); })) << program_->log();
  // Started as a restart of the running instance would start it, while that one still runs.
  std::vector<std::pair<std::string, std::string>> env = env_;
  env.emplace_back("TULVIK_REPLACES_PID", std::to_string(program_->pid()));
  RunningProgram replacement(kProgram, env);
  ASSERT_TRUE(wait_until([&] {
    return watches_end_of(replacement.pid(), program_->pid()) ||
           program_->log().find(kAnotherLaunch) != std::string::npos;
  })) << replacement.log();
  EXPECT_EQ(program_->log().find(kAnotherLaunch), std::string::npos) << program_->log();

  // Once the old instance has ended, the new one comes up as the instance.
  program_->signal(SIGTERM);
  EXPECT_EQ(program_->wait_exit(), 0);
  ASSERT_TRUE(wait_until([&] { return read_text(pid_file()) == std::to_string(replacement.pid()); }))
      << replacement.log();
  replacement.signal(SIGTERM);
  EXPECT_EQ(replacement.wait_exit(), 0);
  EXPECT_FALSE(fs::exists(pid_file()));
}

}  // namespace
}  // namespace tulvik::testing
