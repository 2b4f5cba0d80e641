/*
 * Feeds window and run events to the lifecycle handlers and checks what they leave behind: calls
 * on a fake host, log lines, the pid file and live processes. XDG_DATA_HOME points at a fresh
 * folder, so the pid file lands there. At the end of a run ExitRequested may be followed by Exit,
 * and whichever comes first does the cleanup; the other must find nothing left to do. Log captures
 * start before the calls whose output they compare.
 */
#include "app/lifecycle.hpp"

#include <unistd.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "platform/process.hpp"
#include "state/app_state.hpp"
#include "support/fake_host.hpp"
#include "support/file_helpers.hpp"
#include "support/process_group.hpp"
#include "support/stderr_capture.hpp"
#include "support/temp_dir.hpp"

namespace tulvik {
namespace {

using testing::FakeHost;
using testing::StderrCapture;
using testing::TempDir;

constexpr const char* kTitle = "Tulvik はトレイで動作中です";
constexpr const char* kBody =
    "ウィンドウを閉じてもトレイに常駐します。タスクトレイのトゥルヴィクアイコンから再表示・終了できます。";

class Lifecycle : public ::testing::Test {
 protected:
  void SetUp() override { setenv("XDG_DATA_HOME", data_.path().c_str(), 1); }

  std::filesystem::path pid_path() const { return data_ / "tulvik" / "menubar.pid"; }

  TempDir data_;
  FakeHost host_;
};

// The event starts with prevent_close false, so a true value afterwards was set by the handler.
WindowEvent close_of(const char* label) { return WindowEvent{WindowEventKind::CloseRequested, label}; }

// The notification flag lives for the whole process, so this one test owns every close of "main".
TEST_F(Lifecycle, ClosingMainHidesItEveryTimeAndNotifiesOnlyTheFirstTime) {
  // The window has to be visible first, or the check that closing hides it would prove nothing.
  ASSERT_TRUE(host_.window_action("main", WindowAction::Show));
  WindowEvent first = close_of("main");
  handle_window_event(host_, first);
  EXPECT_TRUE(first.prevent_close);
  EXPECT_FALSE(host_.is_visible("main"));
  ASSERT_EQ(host_.notifications().size(), 1u);
  EXPECT_EQ(host_.notifications()[0].title, kTitle);
  EXPECT_EQ(host_.notifications()[0].body, kBody);

  ASSERT_TRUE(host_.window_action("main", WindowAction::Show));
  // With notifications set to fail, the second close must still be held back and hide the window,
  // and the count stays at 1.
  host_.fail_notify("no daemon");
  WindowEvent second = close_of("main");
  handle_window_event(host_, second);
  EXPECT_TRUE(second.prevent_close);
  EXPECT_FALSE(host_.is_visible("main"));
  EXPECT_EQ(host_.notifications().size(), 1u);
}

TEST_F(Lifecycle, WithoutATrayHostClosingMainEndsTheProgramAsTheTraysQuitDoes) {
  ASSERT_TRUE(host_.window_action("main", WindowAction::Show));
  host_.set_tray_host(false);
  WindowEvent close = close_of("main");
  handle_window_event(host_, close);
  EXPECT_TRUE(close.prevent_close);  // the window stays until the program ends
  // Exactly one exit with code 0 is requested. Without a tray nothing could bring a hidden window
  // back, so it is not hidden and no notification is sent.
  EXPECT_EQ(host_.exit_codes(), std::vector<int>{0});
  EXPECT_TRUE(host_.is_visible("main"));
  EXPECT_TRUE(host_.notifications().empty());
}

TEST_F(Lifecycle, OtherWindowsAndOtherEventsPassUntouched) {
  ASSERT_TRUE(host_.create_window(WindowSpec{.label = "chat", .url = "http://127.0.0.1:1/"}));
  // Labels are compared exactly, so another case or a trailing space is a different window;
  // Destroyed on "main" is not a request to close. Each event is copied because the elements of
  // the list are const and the handler may write to its event.
  for (WindowEvent event : {close_of("chat"), close_of("Main"), close_of("main "),
                            WindowEvent{WindowEventKind::Destroyed, "main"}}) {
    handle_window_event(host_, event);
    EXPECT_FALSE(event.prevent_close) << event.label;
  }
  EXPECT_TRUE(host_.window_calls().empty());
  EXPECT_TRUE(host_.notifications().empty());
}

TEST_F(Lifecycle, PidFileHoldsTheProcessIdAndIsRemovedOnceAtExit) {
  StderrCapture log;
  write_pid_file();
  std::string digits = std::to_string(getpid());
  EXPECT_EQ(testing::read_text(pid_path()), digits);

  // Ready must leave the file alone; only the end of the run removes it.
  handle_run_event(host_, host_.state, RunEvent::Ready);
  EXPECT_TRUE(std::filesystem::exists(pid_path()));
  handle_run_event(host_, host_.state, RunEvent::ExitRequested);
  handle_run_event(host_, host_.state, RunEvent::Exit);
  EXPECT_FALSE(std::filesystem::exists(pid_path()));
  // The whole log is compared, so a second removal attempt on Exit, or an error from it, would
  // show up as an extra line.
  EXPECT_EQ(log.text(), "[menubar-pid] wrote pid=" + digits + " to " + pid_path().string() + "\n" +
                            "[menubar-pid] removed " + pid_path().string() + "\n");
}

TEST_F(Lifecycle, ExitStopsTheBackgroundTasks) {
  handle_run_event(host_, host_.state, RunEvent::Ready);
  EXPECT_FALSE(host_.state.background.stop_requested());
  handle_run_event(host_, host_.state, RunEvent::ExitRequested);
  // The stop is already requested at ExitRequested, without waiting for Exit.
  EXPECT_TRUE(host_.state.background.stop_requested());
}

TEST_F(Lifecycle, PidFileReplacesAnEarlierRunsFile) {
  std::filesystem::create_directories(pid_path().parent_path());
  // Longer than a usual process id, so digits would remain at the end if the file were overwritten
  // without being cut to length.
  testing::write_text(pid_path(), "99999999\n");
  write_pid_file();
  EXPECT_EQ(testing::read_text(pid_path()), std::to_string(getpid()));
}

TEST_F(Lifecycle, PidFileFailuresAreLogged) {
  // The folder "tulvik" cannot be created where a file of that name stands.
  testing::write_text(data_ / "tulvik", "");
  StderrCapture log;
  write_pid_file();
  handle_run_event(host_, host_.state, RunEvent::Exit);
  // rfind with position 0 tests for a prefix; the system's error text that follows is left open.
  EXPECT_EQ(log.text().rfind("[menubar-pid] create_dir_all failed for " + (data_ / "tulvik").string() + ": ", 0),
            0u)
      << log.text();
  // Removal is attempted, and its failure logged, even though no pid file was ever written.
  EXPECT_NE(log.text().find("[menubar-pid] remove failed for " + pid_path().string() + ": "),
            std::string::npos)
      << log.text();
}

// The relay's own children (the adapter, and what that runs) end with it.
TEST_F(Lifecycle, ExitKillsTheRunningRelayAndWhatItStartedOnce) {
  // The shell starts a sleeping child in the background and waits for it, which gives a tree of
  // two processes. Killing the shell alone would leave the sleep running.
  platform::Command relay_tree{.program = "/bin/sh",
                               .args = {"-c", "sleep 600 & echo started; wait"},
                               .stdout_mode = platform::OutputMode::Pipe};
  auto started = platform::Child::start(relay_tree);
  ASSERT_TRUE(started) << started.error();
  // Shared with the state, so the test can still wait for the process after the handler has let go
  // of it.
  std::shared_ptr<platform::Child> relay = std::move(*started);
  // The line is printed after the sleep was started, so reading it guarantees that both processes
  // exist before the kill.
  ASSERT_EQ(**relay->take_stdout()->read_line(), "started");
  host_.state.relay_child->set(relay);

  StderrCapture log;
  handle_run_event(host_, host_.state, RunEvent::ExitRequested);
  handle_run_event(host_, host_.state, RunEvent::Exit);
  EXPECT_EQ(log.text(), "[channel] relay killed on app exit\n");
  // The first event empties the slot, which is why the second finds no relay and logs nothing.
  EXPECT_EQ(host_.state.relay_child->get(), nullptr);
  auto code = relay->wait();
  ASSERT_TRUE(code);
  EXPECT_FALSE(code->has_value());  // ended by the signal
  // The relay's process id serves as its group id, so a surviving sleep would be listed here.
  EXPECT_EQ(testing::live_group_members(static_cast<pid_t>(relay->id().value())), std::vector<pid_t>{});
}

TEST_F(Lifecycle, ARelayThatAlreadyEndedCountsAsKilled) {
  auto started = platform::Child::start(platform::Command{.program = "true"});
  ASSERT_TRUE(started) << started.error();
  std::shared_ptr<platform::Child> relay = std::move(*started);
  // Waiting first makes sure the process has ended before Exit tries to kill it; that must be
  // logged like any other kill, not as an error.
  ASSERT_TRUE(relay->wait());
  host_.state.relay_child->set(relay);

  StderrCapture log;
  handle_run_event(host_, host_.state, RunEvent::Exit);
  EXPECT_EQ(log.text(), "[channel] relay killed on app exit\n");
}

}  // namespace
}  // namespace tulvik
