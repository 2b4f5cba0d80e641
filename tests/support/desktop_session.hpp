// Helpers of the desktop tests, which run the real program (its test build) under a virtual display with
// a D-Bus session: a window manager and a notification daemon for the session, the program as a child
// whose log lines are collected, a certificate for the test servers, and the X tools.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/process.hpp"
#include "support/spawned_program.hpp"
#include "support/temp_dir.hpp"
#include "support/wait_until.hpp"

namespace tulvik::testing {

struct ToolOutput {
  std::optional<int> code;
  std::string out;
};

// The host of the web service, the build setting's origin without "https://": the name that the test
// certificate holds and that the test build's web views reach through the proxy.
std::string web_host();

// Runs a tool to its end (argv, no shell; `env` set over this process's environment) and answers its
// exit code and standard output.
ToolOutput run_tool(const std::vector<std::string>& argv, std::vector<std::pair<std::string, std::string>> env = {});

// Whether `name` has an owner on the session bus of the test.
bool bus_name_has_owner(const std::string& name);

// A self-signed certificate and its key, for `hosts`, made with the openssl tool.
class TestCertificate {
 public:
  explicit TestCertificate(const std::vector<std::string>& hosts);
  std::filesystem::path cert() const { return dir_ / "cert.pem"; }
  std::filesystem::path key() const { return dir_ / "key.pem"; }

 private:
  TempDir dir_;
};

// A home of its own in `home`: its data, cache, configuration and runtime folders below it.
std::vector<std::pair<std::string, std::string>> home_env(const TempDir& home);

// The environment of the test build of the program (src/host/gtk/variant.hpp): a home of its own in
// `home` (home_env), its web views going through the proxy at `proxy_url`, which also carries the
// program's own HTTPS requests, and trusting `cert` for `cert_hosts` (comma-separated).
std::vector<std::pair<std::string, std::string>> test_program_env(const TempDir& home, const std::string& proxy_url,
                                                                  const TestCertificate& cert,
                                                                  const std::string& cert_hosts);

// openbox and dunst on the display of the test, ended with the object. `ready()` is false when there
// is no display or D-Bus session (the test then skips).
class DesktopSession {
 public:
  DesktopSession();
  bool ready() const { return ready_; }
  // The summaries and bodies of every notification shown so far (each closed first, so that it counts).
  std::vector<std::pair<std::string, std::string>> notifications();
  // The ids of the visible windows whose name is exactly `name`.
  std::vector<std::string> visible_windows(const std::string& name);
  // Closes the window `id` as a user does, with the window manager's Alt+F4.
  void close_window(const std::string& id);

 private:
  bool ready_ = false;
  std::unique_ptr<platform::Child> window_manager_;
  std::unique_ptr<platform::Child> notification_daemon_;
};

// The program, started with `args` and with `env` over this process's environment, not as a Child (see
// spawned_program.hpp): what it leaves at its end is its own doing. Its standard error is collected.
class RunningProgram {
 public:
  RunningProgram(const std::filesystem::path& program, std::vector<std::pair<std::string, std::string>> env,
                 std::vector<std::string> args = {});
  ~RunningProgram();  // a program that still runs gets SIGTERM, and SIGKILL after the stop grace

  int pid() const;
  void signal(int signal) const;
  // Waits for the end; answers the exit code (none for a signal, or when `deadline` passes).
  std::optional<int> wait_exit(std::chrono::seconds deadline = std::chrono::seconds(60));
  std::string log() const;

 private:
  std::unique_ptr<SpawnedProgram> program_;
  std::thread reader_;
  std::thread waiter_;
  mutable std::mutex mutex_;
  std::condition_variable ended_cv_;
  bool ended_ = false;
  std::optional<int> code_;
  std::string log_;
};

}  // namespace tulvik::testing
