/*
 * Checks the log file from banner text to finished content: where its folder lies, which old files
 * are pruned, how the switch turns it off, and what two starts write. The FileLog fixture points
 * XDG_DATA_HOME at a temporary folder, and forked children inherit that setting. Tests call
 * init_file_logging() only inside run_in_child(), then inspect the exit status and the files on
 * disk from the parent.
 */
#include "logging/file_log.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <algorithm>
#include <functional>

#include <gtest/gtest.h>

#include "config/build_settings.hpp"
#include "support/file_helpers.hpp"
#include "support/log.hpp"
#include "support/temp_dir.hpp"

namespace tulvik {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

// Runs `body` in a child process, so that a redirection of its standard streams leaves this process's
// own untouched, and answers the child's exit status.
int run_in_child(const std::function<void()>& body) {
  pid_t pid = fork();
  if (pid == 0) {
    body();
    // Ends the child at once, so it neither goes on with the parent's tests nor flushes stdio
    // buffers copied from the parent. An expectation failing inside `body` would not reach the
    // parent.
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // This is the raw wait status: 0 means a normal exit with code 0, and other values need the W*
  // macros.
  return status;
}

void set_age(const fs::path& path, seconds age) { testing::set_last_write_time(path, utc_now() - age); }

class FileLog : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("XDG_DATA_HOME", data_.path().c_str(), 1);
    // A switch set on the machine running the tests would otherwise turn the log off.
    unsetenv("TULVIK_DISABLE_FILE_LOG");
  }
  fs::path log_dir() const { return data_ / "Tulvik" / "logs"; }

  testing::TempDir data_;
};

TEST(StartBanner, ByteForByteWithTruncatedMilliseconds) {
  setenv("TZ", "UTC", 1);
  tzset();
  // 75'900 microseconds are 75.9 ms. The banner shows .075, where rounding would give .076.
  const auto now = sys_days(2026y / December / 14) + hours(18) + minutes(23) + seconds(48) + microseconds(75'900);
  const std::string rule(60, '=');
  EXPECT_EQ(start_banner(now, "/data/Tulvik/logs/tulvik-20261214.log"),
            "\n" + rule + "\n[startup] Tulvik Desktop v" + std::string(config::kVersion) +
                " logging started at 2026-12-14 18:23:48.075\n"
                "[startup] log file: /data/Tulvik/logs/tulvik-20261214.log\n" +
                rule + "\n");
  // 999'999 ms are 16 minutes and 39.999 seconds past midnight, which checks the zero padding and
  // that .999 does not carry over.
  EXPECT_NE(start_banner(sys_days(2026y / January / 2) + milliseconds(999'999), "f").find("00:16:39.999"),
            std::string::npos);
}

TEST_F(FileLog, FolderLivesUnderLocalData) {
  EXPECT_EQ(file_log_dir(), log_dir());
}

TEST_F(FileLog, PruneDeletesOldFilesOfAnyNameAndKeepsFolders) {
  fs::create_directories(log_dir() / "old-folder");
  const char* files[] = {"tulvik-old.log", "tulvik-recent.log", "notes.txt", "read-only.log"};
  for (const char* name : files) std::ofstream(log_dir() / name) << "x";
  // Removing a file takes write permission on its folder, not on the file, so a read-only log must
  // go as well.
  fs::permissions(log_dir() / "read-only.log", fs::perms::owner_read);
  // 30 days of 86'400 seconds. The files lie one second past this limit, a day short of it, or 100
  // days beyond it.
  const seconds thirty_days(2'592'000);
  set_age(log_dir() / "tulvik-old.log", thirty_days + seconds(1));
  set_age(log_dir() / "tulvik-recent.log", hours(24 * 29));
  set_age(log_dir() / "notes.txt", thirty_days + hours(24 * 100));
  set_age(log_dir() / "read-only.log", thirty_days + seconds(1));
  set_age(log_dir() / "old-folder", thirty_days + hours(24 * 100));

  prune_old_logs();

  EXPECT_FALSE(fs::exists(log_dir() / "tulvik-old.log"));
  EXPECT_FALSE(fs::exists(log_dir() / "notes.txt"));
  EXPECT_FALSE(fs::exists(log_dir() / "read-only.log"));
  EXPECT_TRUE(fs::exists(log_dir() / "tulvik-recent.log"));
  EXPECT_TRUE(fs::is_directory(log_dir() / "old-folder"));
}

TEST_F(FileLog, PruneWithoutFolderDoesNothing) {
  prune_old_logs();
  EXPECT_FALSE(fs::exists(log_dir()));
}

// The switch counts by being set, even to an empty value. Not even the parent folder "Tulvik" may
// appear.
TEST_F(FileLog, EmptyDisableSwitchLeavesNoFolder) {
  int status = run_in_child([] {
    setenv("TULVIK_DISABLE_FILE_LOG", "", 1);
    init_file_logging();
    log_line("[test] not in a file");
  });
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_FALSE(fs::exists(data_ / "Tulvik"));
}

// The byte 0xff never occurs in UTF-8. Such a value counts as no switch at all, so the log folder
// is made.
TEST_F(FileLog, DisableSwitchWithInvalidUtf8ValueIsIgnored) {
  int status = run_in_child([] {
    setenv("TULVIK_DISABLE_FILE_LOG", "\xff", 1);
    init_file_logging();
  });
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_TRUE(fs::is_directory(log_dir()));
}

TEST_F(FileLog, FolderAndDaysFileAreForTheUserAlone) {
  ASSERT_EQ(run_in_child([] {
              // Under this umask, default modes would come out as 0755 and 0644, so the narrower
              // ones must be asked for explicitly. Set in the child, it leaves the parent's umask
              // alone.
              umask(022);
              init_file_logging();
            }),
            0);
  EXPECT_EQ(fs::status(log_dir()).permissions(), fs::perms::owner_all);
  EXPECT_EQ(fs::status(data_ / "Tulvik").permissions(), fs::perms::owner_all);
  std::vector<fs::path> logs;
  for (const auto& entry : fs::directory_iterator(log_dir())) logs.push_back(entry.path());
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(fs::status(logs[0]).permissions(), fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(FileLog, DaysFileGetsBannerLinesAndChildOutputOfEachStart) {
  fs::create_directories(log_dir());
  std::ofstream(log_dir() / "ancient.log") << "x";
  set_age(log_dir() / "ancient.log", hours(24 * 40));
  // The shell replaces the child, so its exit code is what run_in_child() sees. Text still
  // buffered in the program would be lost at that point, so log_line() must have written its line
  // already.
  auto start = [] {
    init_file_logging();
    log_line("[test] from the program");
    // A child process that inherits the standard streams writes into the same file.
    execl("/bin/sh", "sh", "-c", "echo from-child-stdout; echo from-child-stderr >&2", nullptr);
  };
  ASSERT_EQ(run_in_child(start), 0);
  // The second start must append to the same file and not begin it anew.
  ASSERT_EQ(run_in_child(start), 0);

  EXPECT_FALSE(fs::exists(log_dir() / "ancient.log"));
  std::vector<fs::path> logs;
  for (const auto& entry : fs::directory_iterator(log_dir())) logs.push_back(entry.path());
  ASSERT_EQ(logs.size(), 1u);
  const fs::path file = logs[0];
  // "tulvik-" + eight digits of the date + ".log"
  const std::string name = file.filename().string();
  // 7 characters of "tulvik-", 8 digits and 4 of ".log" make 19.
  ASSERT_EQ(name.size(), 19u) << name;
  EXPECT_EQ(name.substr(0, 7), "tulvik-");
  EXPECT_TRUE(std::all_of(name.begin() + 7, name.begin() + 15, [](char c) { return c >= '0' && c <= '9'; }));
  EXPECT_EQ(name.substr(15), ".log");

  const std::string rule(60, '=');
  const std::string banner_head = "\n" + rule + "\n[startup] Tulvik Desktop v" + std::string(config::kVersion) +
                                  " logging started at ";
  const std::string banner_tail = "\n[startup] log file: " + file.string() + "\n" + rule + "\n";
  const std::string body =
      banner_tail + "[test] from the program\nfrom-child-stdout\nfrom-child-stderr\n";
  const std::string content = testing::read_text(file);
  // Two starts: two banners, each "YYYY-MM-DD HH:MM:SS.mmm" long, each followed by its own lines.
  const size_t stamp = std::string("2026-12-14 18:23:48.075").size();
  // The exact size rules out any text before, between or after the two blocks. The time stamps
  // count only by their length.
  ASSERT_EQ(content.size(), 2 * (banner_head.size() + stamp + body.size())) << content;
  // The second block begins where the first one ends.
  for (size_t at : {size_t{0}, banner_head.size() + stamp + body.size()}) {
    EXPECT_EQ(content.substr(at, banner_head.size()), banner_head);
    EXPECT_EQ(content.substr(at + banner_head.size() + stamp, body.size()), body);
  }
}

}  // namespace
}  // namespace tulvik
