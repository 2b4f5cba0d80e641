/*
 * Runs outside tools and the program under test as child processes, and turns what they print and
 * how they end into values a test can check. Tools go through `run_tool`, which blocks until the
 * tool ends. `DesktopSession` starts its two helpers and is ready only once the notification name
 * has an owner on the bus. `RunningProgram` keeps two threads, one gathering log lines and one
 * waiting for the end, which share the log, the exit code and the ended flag under one mutex.
 */
#include "support/desktop_session.hpp"

#include <csignal>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "config/build_settings.hpp"
#include "support/timing.hpp"

namespace tulvik::testing {

std::string web_host() { return std::string(config::kWebBaseUrl.substr(std::string_view("https://").size())); }

ToolOutput run_tool(const std::vector<std::string>& argv, std::vector<std::pair<std::string, std::string>> env) {
  platform::Command command{.program = argv[0],
                            .args = {argv.begin() + 1, argv.end()},
                            .env = std::move(env),
                            .stdout_mode = platform::OutputMode::Pipe,
                            .stderr_mode = platform::OutputMode::Null};
  auto child = platform::Child::start(command);
  // A tool that cannot start gives no exit code and empty output, so a caller that reads only
  // `out` sees a tool that printed nothing.
  if (!child) return {};
  auto output = (*child)->wait_with_output();
  if (!output) return {};
  return {output->code, output->stdout_bytes};
}

bool bus_name_has_owner(const std::string& name) {
  auto reply = run_tool({"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus", "/",
                         "org.freedesktop.DBus.NameHasOwner", "string:" + name});
  // The reply is searched as printed text, so a failed call, which prints no such text, counts as
  // no owner.
  return reply.out.find("boolean true") != std::string::npos;
}

TestCertificate::TestCertificate(const std::vector<std::string>& hosts) {
  std::string names;
  // The hosts `a` and `b` become `DNS:a,DNS:b`.
  for (const auto& host : hosts) names += (names.empty() ? "DNS:" : ",DNS:") + host;
  // `-nodes` leaves the key without a passphrase, so openssl does not stop to ask for one. `hosts`
  // must not be empty, since its first entry names the subject.
  run_tool({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
            "/CN=" + hosts.front(), "-addext", "subjectAltName=" + names, "-keyout", key().string(), "-out",
            cert().string()});
}

std::vector<std::pair<std::string, std::string>> home_env(const TempDir& home) {
  std::filesystem::create_directories(home / "runtime");
  return {
      {"HOME", home.path().string()},
      {"XDG_DATA_HOME", (home / "data").string()},
      {"XDG_CACHE_HOME", (home / "cache").string()},
      {"XDG_CONFIG_HOME", (home / "config").string()},
      {"XDG_RUNTIME_DIR", (home / "runtime").string()},
  };
}

std::vector<std::pair<std::string, std::string>> test_program_env(const TempDir& home, const std::string& proxy_url,
                                                                  const TestCertificate& cert,
                                                                  const std::string& cert_hosts) {
  auto env = home_env(home);
  env.insert(env.end(), {
                            {"TULVIK_TEST_PROXY", proxy_url},
                            {"https_proxy", proxy_url},
                            {"TULVIK_TEST_CERT", cert.cert().string()},
                            {"TULVIK_TEST_CERT_HOSTS", cert_hosts},
                        });
  return env;
}

DesktopSession::DesktopSession() {
  // Nothing is started in this case and `ready_` stays false.
  if (std::getenv("DISPLAY") == nullptr || std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) return;
  auto start = [](std::vector<std::string> args) -> std::unique_ptr<platform::Child> {
    platform::Command command{.program = args[0],
                              .args = {args.begin() + 1, args.end()},
                              .stdout_mode = platform::OutputMode::Null,
                              .stderr_mode = platform::OutputMode::Null,
                              .kill_on_drop = true};
    auto child = platform::Child::start(command);
    return child ? std::move(*child) : nullptr;
  };
  window_manager_ = start({"openbox"});
  notification_daemon_ = start({"dunst"});
  // Until our dunst owns the name, a call to it would start another one through D-Bus activation, which
  // would outlive the test.
  auto owned = [] { return bus_name_has_owner("org.freedesktop.Notifications"); };
  // The pointers are tested first, so a helper that failed to start does not cost the 20 seconds
  // of waiting.
  ready_ = window_manager_ && notification_daemon_ && wait_until(owned, std::chrono::seconds(20));
}

std::vector<std::pair<std::string, std::string>> DesktopSession::notifications() {
  run_tool({"dunstctl", "close-all"});
  // With exceptions turned off, output that is not JSON becomes a discarded value. That is no
  // object, so the check below answers an empty list.
  auto history = nlohmann::json::parse(run_tool({"dunstctl", "history"}).out, nullptr, false);
  std::vector<std::pair<std::string, std::string>> shown;
  if (!history.is_object()) return shown;
  // `data` holds lists of entries, and each entry wraps its texts in a `data` member of their own.
  for (const auto& list : history.value("data", nlohmann::json::array())) {
    for (const auto& entry : list) {
      shown.emplace_back(entry["summary"]["data"].get<std::string>(), entry["body"]["data"].get<std::string>());
    }
  }
  return shown;
}

std::vector<std::string> DesktopSession::visible_windows(const std::string& name) {
  // xdotool reads the name as a regular expression; the anchors keep `Foo` from also finding `Foo
  // Settings`.
  auto found = run_tool({"xdotool", "search", "--onlyvisible", "--name", "^" + name + "$"});
  std::vector<std::string> ids;
  std::string line;
  // An id is taken when its newline arrives, and empty lines are skipped. `std::exchange` hands
  // the id over and empties `line` for the next one.
  for (char c : found.out) {
    if (c != '\n') {
      line += c;
    } else if (!line.empty()) {
      ids.push_back(std::exchange(line, {}));
    }
  }
  return ids;
}

void DesktopSession::close_window(const std::string& id) {
  // The keys go to whichever window is active, so this one must be activated first; `--sync` waits
  // until it is.
  run_tool({"xdotool", "windowactivate", "--sync", id});
  run_tool({"xdotool", "key", "--clearmodifiers", "alt+F4"});
}

RunningProgram::RunningProgram(const std::filesystem::path& program,
                               std::vector<std::pair<std::string, std::string>> env, std::vector<std::string> args) {
  args.insert(args.begin(), program.string());
  program_ = std::make_unique<SpawnedProgram>(args, env, 2);
  // No thread is started for a program without a process id; the destructor makes the same test
  // and so has nothing to join.
  if (program_->pid() < 0) return;
  reader_ = std::thread([this] {
    // The read blocks outside the lock, which is held only to append, so `log` can be called while
    // the program runs.
    while (std::optional<std::string> line = program_->read_line()) {
      std::lock_guard lock(mutex_);
      log_ += *line + "\n";
    }
  });
  waiter_ = std::thread([this] {
    // Waiting without the lock keeps `signal`, `log` and `wait_exit` usable until the program
    // ends.
    program_->wait_for_end();
    // Reaped under the lock, so that `signal` never reaches a process that has its id later.
    std::lock_guard lock(mutex_);
    code_ = program_->reap();
    ended_ = true;
    ended_cv_.notify_all();
  });
}

RunningProgram::~RunningProgram() {
  if (program_->pid() < 0) return;
  // `signal` locks the mutex itself, so it has to be called before the lock below is taken.
  signal(SIGTERM);
  {
    std::unique_lock lock(mutex_);
    // The lock is held again when the wait returns. The waiter needs it to reap, so the process id
    // still belongs to this program when SIGKILL is sent.
    if (!ended_cv_.wait_for(lock, Timing().child_stop_grace, [this] { return ended_; })) {
      ::kill(program_->pid(), SIGKILL);
    }
  }
  // Both threads use members of this object and must be finished before those are destroyed.
  waiter_.join();
  reader_.join();
}

int RunningProgram::pid() const { return program_->pid(); }

void RunningProgram::signal(int signal) const {
  std::lock_guard lock(mutex_);
  if (!ended_) ::kill(program_->pid(), signal);
}

std::optional<int> RunningProgram::wait_exit(std::chrono::seconds deadline) {
  std::unique_lock lock(mutex_);
  ended_cv_.wait_for(lock, deadline, [this] { return ended_; });
  return code_;
}

std::string RunningProgram::log() const {
  std::lock_guard lock(mutex_);
  return log_;
}

}  // namespace tulvik::testing
