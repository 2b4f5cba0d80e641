// A release made by scripts/release, installed by the program's updater. The test makes a minisign key,
// has the script build version 0.1.20 for updaters that trust that key, and serves the script's
// latest.json and package as they are from a local release feed. The updater of version 0.1.19 (this
// process, with the feed and the key configured) refuses the package once a byte of it has changed,
// and installs the package as made over an installed tree. The new program then comes up on the
// virtual display as the instance, started with the old one's arguments, writes its own version into
// the day's log and ends on its own exit path.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/utsname.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "features/updater/update_check.hpp"
#include "features/updater/update_status.hpp"
#include "support/desktop_session.hpp"
#include "support/fake_host.hpp"
#include "support/file_helpers.hpp"
#include "support/release_script.hpp"
#include "support/update_test_bed.hpp"

namespace tulvik::testing {
namespace {

namespace fs = std::filesystem;

// The package's name on this machine.
std::string package_name() {
  utsname system{};
  ::uname(&system);
  return std::string("tulvik-desktop-0.1.20-linux-") + system.machine + ".tar.gz";
}

// The paths in a package, as the install tree holds them ("bin/tulvik-desktop", ...), sorted.
std::vector<std::string> package_entries(const fs::path& package) {
  std::vector<std::string> entries;
  std::string line;
  for (char c : run_tool({"tar", "-tzf", package.string()}).out) {
    if (c != '\n') {
      line += c;
      continue;
    }
    if (line.starts_with("./")) line.erase(0, 2);
    if (!line.empty() && line.back() == '/') line.pop_back();
    if (!line.empty()) entries.push_back(line);
    line.clear();
  }
  std::sort(entries.begin(), entries.end());
  return entries;
}

std::vector<std::string> tree_entries(const fs::path& root) {
  std::vector<std::string> entries;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    entries.push_back(fs::relative(entry.path(), root).string());
  }
  std::sort(entries.begin(), entries.end());
  return entries;
}

// The arguments of the process `pid`, the program first.
std::vector<std::string> command_line(pid_t pid) {
  std::vector<std::string> args;
  std::string text = read_text("/proc/" + std::to_string(pid) + "/cmdline");
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\0', at);
    args.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return args;
}

class ReleaseUpdate : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!session_.ready()) GTEST_SKIP() << "needs a display and a D-Bus session (scripts/test provides them)";
    // The new program outlives the process that installed it; it then becomes a child of this one.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  }

  void TearDown() override {
    if (replacement_ > 0 && ::kill(replacement_, SIGKILL) == 0) ::waitpid(replacement_, nullptr, 0);
  }

  fs::path home() const { return bed_.dir / "home"; }
  fs::path pid_file() const { return home() / "data" / "tulvik" / "menubar.pid"; }

  // The day's log files of the programs that ran with `home()`, one after the other.
  std::string logs() const {
    std::string text;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(home() / "data" / "Tulvik" / "logs", error)) {
      text += read_text(entry.path());
    }
    return text;
  }

  DesktopSession session_;
  UpdateTestBed bed_;
  pid_t replacement_ = 0;
};

TEST_F(ReleaseUpdate, TheUpdaterRefusesATamperedPackageAndInstallsTheRelease) {
  fs::path out = bed_.dir / "release";
  ReleaseRun release =
      run_release_script({"--out", out.string(), "--build", TULVIK_BINARY_DIR "/release-build", "--notes",
                          "For the test", "0.1.20", bed_.key.secret_key_file().string(), bed_.feed.base_url()},
                         {{"TULVIK_UPDATER_PUBKEY", bed_.key.public_key_base64()}, {"CMAKE_BUILD_PARALLEL_LEVEL", "4"}});
  ASSERT_EQ(release.code, 0) << release.out << release.err;
  std::string secret = read_text(bed_.key.secret_key_file());
  std::string key_line = secret.substr(secret.find('\n') + 1, 40);
  EXPECT_EQ((release.out + release.err).find(key_line), std::string::npos);
  const std::string package_file = package_name();
  std::vector<std::string> files;
  for (const auto& entry : fs::directory_iterator(out)) files.push_back(entry.path().filename().string());
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"latest.json", package_file, package_file + ".minisig"}));

  // The feed serves what the script wrote, as it is.
  std::string package = read_text(out / package_file);
  bed_.feed.set_manifest(read_text(out / "latest.json"));

  std::string before = bed_.installed_files();
  std::string tampered = package;
  tampered[tampered.size() / 2] ^= 0x01;
  bed_.feed.set_package(tampered);
  FakeHost host;
  host.configured.updater = bed_.config();
  run_update_check(host, host.state, false);
  EXPECT_EQ(host.state.update_status->get().message, "install: signature verification failed");
  EXPECT_EQ(bed_.installed_files(), before);

  // The new program runs with a home of its own on the test's display and session bus.
  const std::vector<std::pair<const char*, fs::path>> homes = {
      {"HOME", home()},
      {"XDG_DATA_HOME", home() / "data"},
      {"XDG_CACHE_HOME", home() / "cache"},
      {"XDG_CONFIG_HOME", home() / "config"},
      {"XDG_RUNTIME_DIR", home() / "runtime"}};
  for (const auto& [name, dir] : homes) {
    fs::create_directories(dir);
    fs::permissions(dir, fs::perms::owner_all);
    ::setenv(name, dir.c_str(), 1);
  }
  bed_.feed.set_package(package);
  GTEST_FLAG_SET(death_test_style, "fast");
  // The check runs in a child process, which must end with code 0 from inside the install.
  EXPECT_EXIT(run_update_check(host, host.state, false), ::testing::ExitedWithCode(0), "");

  EXPECT_EQ(tree_entries(bed_.install_dir), package_entries(out / package_file));
  for (const char* part : {"bin/tulvik-desktop", "lib/tulvik/tulvik-keeper"}) {
    EXPECT_TRUE(fs::is_regular_file(bed_.install_dir / part)) << part;
  }
  EXPECT_FALSE(fs::exists(bed_.dir / ".app.update"));
  std::string pid;
  ASSERT_TRUE(wait_until([&] { return !(pid = read_text(pid_file())).empty(); })) << logs();
  replacement_ = std::stoi(pid);
  EXPECT_EQ(command_line(replacement_),
            (std::vector<std::string>{(bed_.install_dir / "bin" / "tulvik-desktop").string(), "--hidden", "a b"}));
  EXPECT_NE(logs().find("[startup] Tulvik Desktop v0.1.20 logging started at "), std::string::npos) << logs();

  ::kill(replacement_, SIGTERM);
  int status = 0;
  ASSERT_EQ(::waitpid(replacement_, &status, 0), replacement_);
  replacement_ = 0;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_FALSE(fs::exists(pid_file()));
}

}  // namespace
}  // namespace tulvik::testing
