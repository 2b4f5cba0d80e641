// The chat relay's start and the chat window. Where a test is about the program's choices, `node` and
// `npm` on the search path are small scripts; where the relay must really come up, `node` is the real
// one, running the shipped relay from the staging folder.

#include "features/chat/chat.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "config/build_settings.hpp"
#include "platform/process.hpp"
#include "resources/relay_files.hpp"
#include "support/command_fixture.hpp"
#include "support/file_helpers.hpp"
#include "support/stderr_capture.hpp"
#include "support/temp_dir.hpp"

namespace tulvik {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::StderrCapture;
using testing::TempDir;

// Tests compare these messages whole with EXPECT_EQ, so any change of wording in the product must
// be made here too. The URL comes from the same constant the build settings hold, so a new
// download address needs no edit.
const std::string kNodeMissing = fmt::format(
    "Node.js が見つかりません。 チャット窓には Node.js ({}) のインストールが必要です (β 期間中)", config::kNodeDownloadUrl);
const std::string kNpmMissing =
    fmt::format("npm が見つかりません。 Node.js ({}) をインストールしてください", config::kNodeDownloadUrl);
const std::string kAdapterMissing = "claude-code-acp が node_modules に見つかりません (npm install 未完了?)";

// A socket listening on 127.0.0.1:`port` that never answers.
class Listener {
 public:
  // SO_REUSEADDR lets the bind succeed while old connections on the port are still in TIME_WAIT.
  // Failures are reported with ADD_FAILURE because the fatal ASSERT macros return from the
  // function, which a constructor does not allow.
  explicit Listener(uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address = loopback(port);
    // The kernel completes connections for a listening socket by itself, up to the backlog, so a
    // connect to the port succeeds although accept is never called.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd_, 16) != 0) {
      ADD_FAILURE() << "cannot listen on port " << port;
    }
  }
  ~Listener() { ::close(fd_); }

  static sockaddr_in loopback(uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
  }

  // A port that nothing listens on right now.
  static uint16_t free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // Port 0 asks the kernel to pick a free port; getsockname then overwrites the address with the
    // chosen one, in network byte order. The socket is closed without having listened, so the port
    // can be bound again at once.
    sockaddr_in address = loopback(0);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t size = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    ::close(fd);
    return ntohs(address.sin_port);
  }

 private:
  int fd_;
};

void write_script(const fs::path& path, const std::string& body) {
  fs::create_directories(path.parent_path());
  // The stream is a temporary, so the file is closed at the end of this statement. Linux refuses
  // to execute a file that is still open for writing.
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

void touch(const fs::path& path) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "// adapter\n";
}

// The environment of a running process.
std::map<std::string, std::string> process_environment(pid_t pid) {
  std::string block = testing::read_text(fmt::format("/proc/{}/environ", pid));
  std::map<std::string, std::string> env;
  // Entries are separated by NUL bytes: for "A=1\0B=2\0" the loop starts at 0 and at 4, then stops
  // at 8, the size of the block.
  for (size_t start = 0, end; start < block.size(); start = end + 1) {
    end = block.find('\0', start);
    std::string entry = block.substr(start, end - start);
    // The split is at the first equals sign, so a value may itself contain more of them.
    size_t equals = entry.find('=');
    env[entry.substr(0, equals)] = entry.substr(equals + 1);
  }
  return env;
}

// A child that has ended but was not waited for keeps its pid as a zombie, state Z, and a plain
// existence check would still find it. Here it counts as dead, as does a stat text without a
// closing parenthesis.
bool process_alive(pid_t pid) {
  std::string stat = testing::read_text(fmt::format("/proc/{}/stat", pid));
  // The line reads like "123 (name) S ...", and the name may hold spaces and parentheses of its
  // own, so the search runs from the end. The state letter is two characters after that last
  // parenthesis.
  size_t close = stat.rfind(')');
  return close != std::string::npos && stat.substr(close + 2, 1) != "Z";
}

// The program's own lines (the relay's output, inherited, may come in between).
std::vector<std::string> chat_lines(const StderrCapture& log) {
  std::vector<std::string> lines;
  std::string text = log.text();
  // A line counts once its newline has been written; an unfinished tail of the text is left out.
  for (size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    std::string line = text.substr(start, end - start);
    if (line.starts_with("[channel]")) lines.push_back(line);
  }
  return lines;
}

// Each test gets a fresh fixture, and with it its own port, temporary folder and search path.
// SetUp points PATH at an empty bin folder, so Node.js and npm exist for the program just where a
// test puts them, and TearDown stops whatever relay the shared state still holds.
class Chat : public testing::CommandTest {
 protected:
  static void SetUpTestSuite() {
    // This has to run before the first SetUp replaces PATH, or the real Node.js could no longer be
    // found. Links are resolved so that the tests' own link leads straight to the binary.
    real_node_ = fs::canonical(platform::find_executable("node").value());
    saved_path_ = std::getenv("PATH");
  }

  void SetUp() override {
    host.configured.relay_port = port_;
    // The app data folder is deliberately not created along with this one: a test checks that it
    // is still absent after a start that failed early.
    fs::create_directories(bin_);
    ::setenv("PATH", bin_.c_str(), 1);
    ::setenv("HOME", (tmp_ / "home").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (tmp_ / "xdg").c_str(), 1);
    ::unsetenv("ProgramFiles");
    host.set_app_data_dir(app_data_);
  }

  void TearDown() override {
    // Taking the handle out of the state first leaves it empty for good. TearDown also runs after
    // a failed ASSERT, so a relay does not outlive its test; the wait reaps the process once it
    // has been stopped.
    if (auto relay = host.state.relay_child->exchange(nullptr)) {
      (void)relay->kill(host.configured.timing.child_stop_grace);
      (void)relay->wait();
    }
    ::setenv("PATH", saved_path_.c_str(), 1);
  }

  fs::path staging() const { return app_data_ / "channel"; }
  fs::path adapter_dir() const { return staging() / "node_modules" / "@zed-industries" / "claude-code-acp"; }
  // The real Node.js, which gets the product's probe pauses to come up in.
  void use_real_node(const fs::path& dir) {
    fs::create_directories(dir);
    // The link stands alone in its folder, so an npm installed beside the real binary stays off
    // the search path.
    fs::create_symlink(real_node_, dir / "node");
  }
  // A `node` that never listens; its 40 probes go by quickly.
  void use_silent_node() {
    // With exec the sleep takes over the shell's pid, so the pid and signals of the relay handle
    // belong to the sleeping process itself. The path is absolute because PATH holds just the
    // test's bin folder.
    write_script(bin_ / "node", "exec /bin/sleep 60");
    host.configured.timing.relay_probe_pause = Millis(1);
  }
  std::shared_ptr<platform::Child> relay() { return host.state.relay_child->get(); }

  static inline fs::path real_node_;
  static inline std::string saved_path_;
  const uint16_t port_ = Listener::free_port();  // the relay's
  TempDir tmp_;
  // This and the next path are built from tmp_, which must therefore stay declared above them:
  // members are initialised in order of declaration.
  fs::path bin_ = tmp_ / "bin";
  // The space in the name is intended. It proves that staging copes with such paths, and it brings
  // up the whitespace warning expected in the log.
  fs::path app_data_ = tmp_ / "app data";
};

TEST_F(Chat, PortAlreadyOpenCountsAsTheRelay) {
  Listener other(port_);
  StderrCapture log;
  // No node exists on the search path here, so success shows that the port is probed before
  // Node.js is looked for.
  ASSERT_TRUE(ensure_relay_running(host, host.state));
  EXPECT_FALSE(fs::exists(staging()));
  EXPECT_EQ(log.text(), "");
  EXPECT_EQ(relay(), nullptr);
}

TEST_F(Chat, ChatWindowIsCreatedOnceThenRaised) {
  Listener relay_stand_in(port_);
  auto answer = invoke("chat_window_open");
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, nlohmann::json(nullptr));
  ASSERT_EQ(host.created_windows().size(), 1u);
  WindowSpec spec = host.created_windows()[0];
  EXPECT_EQ(spec.label, "chat");
  EXPECT_EQ(spec.url, fmt::format("http://127.0.0.1:{}", port_));
  EXPECT_EQ(spec.title, "とるびく チャット");
  EXPECT_EQ(std::vector<double>({spec.width, spec.height, spec.min_width, spec.min_height}),
            std::vector<double>({480, 760, 360, 480}));

  // From here on window actions report failure. Opening the chat must still succeed, try all three
  // actions in order, and not create a second window.
  host.fail_window_actions("window is gone");
  ASSERT_TRUE(open_chat_window(host, host.state));
  EXPECT_EQ(host.created_windows().size(), 1u);
  std::vector<WindowAction> actions;
  for (const auto& call : host.window_calls()) {
    if (call.label == "chat") actions.push_back(call.action);
  }
  EXPECT_THAT(actions, ElementsAre(WindowAction::Show, WindowAction::Unminimize, WindowAction::Focus));
}

TEST_F(Chat, NodeMissingEverywhereTouchesNothing) {
  ::setenv("ProgramFiles", (tmp_ / "Program Files").c_str(), 1);
  // Both fallback folders exist but are empty, so finding a folder is not enough: the executable
  // itself must be there.
  fs::create_directories(tmp_ / "Program Files" / "nodejs");
  fs::create_directories(tmp_ / "xdg" / "Programs" / "nodejs");
  auto result = open_chat_window(host, host.state);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), kNodeMissing);
  EXPECT_FALSE(fs::exists(app_data_));
  EXPECT_THAT(host.created_windows(), IsEmpty());
}

TEST_F(Chat, AdapterEntryPrefersDistThenIndex) {
  EXPECT_EQ(find_acp_adapter_entry(staging()).error(), kAdapterMissing);
  fs::create_directories(adapter_dir() / "index.js");  // a folder of that name counts
  EXPECT_EQ(find_acp_adapter_entry(staging()).value(), adapter_dir() / "index.js");
  touch(adapter_dir() / "dist" / "index.js");
  // The index.js beside it still exists, so this shows a preference and not merely a fallback.
  EXPECT_EQ(find_acp_adapter_entry(staging()).value(), adapter_dir() / "dist/index.js");
}

TEST_F(Chat, StartsTheRelayWithItsEnvironmentWithoutNpmWhenTheAdapterIsThere) {
  use_real_node(bin_);  // no npm anywhere
  touch(adapter_dir() / "index.js");
  // The touch above has already created the staging folder; an ofstream does not create missing
  // folders and would silently write nothing.
  std::ofstream(staging() / "package.json") << "{\"stale\": true}";  // copies are replaced on every start
  StderrCapture log;
  auto started = ensure_relay_running(host, host.state);
  ASSERT_TRUE(started) << started.error();

  ASSERT_NE(relay(), nullptr);
  const uint32_t pid = relay()->id().value();
  std::string entry = (adapter_dir() / "index.js").string();
  // The list must match completely, so it also proves that no npm line was logged.
  EXPECT_THAT(chat_lines(log),
              ElementsAre("[channel] staged relay to " + staging().string(),
                          "[channel] WARNING: adapter path contains whitespace — ACP spawn will likely fail: " + entry,
                          fmt::format("[channel] relay spawned (pid=Some({})) on port {}", pid, port_),
                          "[channel] relay is up"));
  for (std::string_view name : resources::kRelayFiles) {
    EXPECT_EQ(testing::read_text(staging() / name),
              testing::read_text(fs::path(TULVIK_SOURCE_DIR) / "resources" / "chat" / name)) << name;
  }
  fs::path data = app_data_ / "channel-data";
  EXPECT_TRUE(fs::is_directory(data / "uploads"));
  EXPECT_TRUE(fs::is_directory(tmp_ / "home" / "Tulvik"));

  auto env = process_environment(pid);
  // PATH is the Node.js folder put in front of the program's own PATH. Both are the bin folder in
  // this test, hence the same path twice.
  std::map<std::string, std::string> expected = {
      {"TULVIK_CHANNEL_DRIVER", "acp"},
      {"TULVIK_CHANNEL_PORT", std::to_string(port_)},
      {"TULVIK_CHANNEL_HISTORY", (data / "history.json").string()},
      {"TULVIK_CHANNEL_UPLOADS", (data / "uploads").string()},
      {"TULVIK_ACP_SESSION_FILE", (data / "acp_session.json").string()},
      {"TULVIK_ACP_CWD", (tmp_ / "home" / "Tulvik").string()},
      {"TULVIK_ACP_CMD", "node " + entry},
      {"TULVIK_ACP_LABEL", "Claude"},
      {"TULVIK_CHAT_ENGINE_ID", "claude"},
      {"TULVIK_ACP_AUTH_HINT",
       "Claude Code へのログインが必要です。 ターミナルで `claude` を実行してログインしてから、チャット窓を開き直してください。"},
      {"PATH", bin_.string() + ":" + bin_.string()},
      {"HOME", (tmp_ / "home").string()},
  };
  // Indexing a missing name yields an empty string, so an unset variable fails the comparison.
  // Further variables in the child's environment are allowed.
  for (const auto& [name, value] : expected) EXPECT_EQ(env[name], value) << name;

  httplib::Client client("127.0.0.1", port_);
  auto page = client.Get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_THAT(page->body, HasSubstr("<span id=\"label\">Claude</span>"));

  // Running now: a second start finds the port open and does nothing.
  StderrCapture again;
  ASSERT_TRUE(ensure_relay_running(host, host.state));
  EXPECT_EQ(again.text(), "");
  EXPECT_EQ(relay()->id().value(), pid);
}

TEST_F(Chat, NpmInstallsTheAdapterWithNodeAndNpmOffTheSearchPath) {
  ::unsetenv("PATH");
  // With PATH unset, Node.js is found through XDG_DATA_HOME, under Programs/nodejs.
  fs::path node_dir = tmp_ / "xdg" / "Programs" / "nodejs";
  use_real_node(node_dir);
  // The script records its working folder and arguments, then creates the adapter file a real
  // install would leave. It calls mkdir by absolute path, since its PATH need not contain the
  // system folders.
  write_script(node_dir / "npm",
               "echo \"$PWD|$*\" > '" + (tmp_ / "npm-call").string() + "'\n"
               "/bin/mkdir -p node_modules/@zed-industries/claude-code-acp/dist\n"
               "echo '// adapter' > node_modules/@zed-industries/claude-code-acp/dist/index.js\n"
               "echo 'added 107 packages'");
  StderrCapture log;
  auto started = ensure_relay_running(host, host.state);
  ASSERT_TRUE(started) << started.error();

  EXPECT_EQ(testing::read_text(tmp_ / "npm-call"),
            staging().string() + "|install --no-audit --no-fund --loglevel=error\n");
  auto lines = chat_lines(log);
  // Fatal on purpose: the fixed indexes below would read past the end of a shorter list.
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[1], fmt::format("[channel] npm install starting in {} (npm={})", staging().string(),
                                  (node_dir / "npm").string()));
  EXPECT_EQ(lines[2], "[channel] npm install done");
  EXPECT_EQ(lines.back(), "[channel] relay is up");
  // Without a PATH of the program's own, the relay's PATH is the Node.js folder alone.
  EXPECT_EQ(process_environment(relay()->id().value())["PATH"], node_dir.string() + ":");
}

TEST_F(Chat, NpmFailureReportsItsExitCodeAndErrorOutput) {
  use_silent_node();
  write_script(bin_ / "npm", "echo 'some progress'\nprintf 'npm ERR! code E404\\nnpm ERR! 404 Not Found\\n' >&2\nexit 1");
  StderrCapture log;
  auto result = ensure_relay_running(host, host.state);
  ASSERT_FALSE(result);
  // Just the error output is quoted; the progress line on standard output does not appear.
  EXPECT_EQ(result.error(), "npm install failed (exit Some(1)): npm ERR! code E404\nnpm ERR! 404 Not Found\n");
  EXPECT_THAT(chat_lines(log),
              ElementsAre("[channel] staged relay to " + staging().string(),
                          fmt::format("[channel] npm install starting in {} (npm={})", staging().string(),
                                      (bin_ / "npm").string())));
  EXPECT_TRUE(fs::exists(staging() / "server-relay.mjs"));
  EXPECT_EQ(relay(), nullptr);
}

TEST_F(Chat, NpmMissingOrInstallingNothing) {
  use_silent_node();
  EXPECT_EQ(ensure_relay_running(host, host.state).error(), kNpmMissing);
  write_script(bin_ / "npm", "exit 0");
  // An npm that exits with 0 is not taken at its word: the adapter is looked up again after the
  // install. The earlier failure does not stop this second attempt.
  EXPECT_EQ(ensure_relay_running(host, host.state).error(), kAdapterMissing);
  EXPECT_EQ(relay(), nullptr);
}

TEST_F(Chat, StagingFailuresNameTheirCause) {
  use_silent_node();
  host.set_resource_dir({});
  EXPECT_EQ(ensure_relay_running(host, host.state).error(), "resource_dir unresolved: resource dir unresolved");
  // This folder is never created. The next call still complains about the app data folder, so the
  // missing source files come to light only when copying starts, in the last case.
  host.set_resource_dir(tmp_ / "resources");
  host.set_app_data_dir({});
  EXPECT_EQ(ensure_relay_running(host, host.state).error(), "app_data_dir unresolved: app data dir unresolved");
  host.set_app_data_dir(app_data_);
  EXPECT_EQ(ensure_relay_running(host, host.state).error(),
            fmt::format("stage server-relay.mjs failed ({} → {}): No such file or directory (os error 2)",
                        (tmp_ / "resources" / "channel" / "server-relay.mjs").string(),
                        (staging() / "server-relay.mjs").string()));
}

TEST_F(Chat, RelayThatNeverListensIsKeptAfterFortyProbes) {
  use_silent_node();
  touch(adapter_dir() / "dist" / "index.js");
  auto result = ensure_relay_running(host, host.state);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(),
            fmt::format("relay が {} で起動しませんでした。 ログ (logging 出力先) を確認してください", port_));
  // The start reports failure, yet the handle stays in the state, which lets TearDown stop the
  // process.
  ASSERT_NE(relay(), nullptr);
  EXPECT_TRUE(process_alive(relay()->id().value()));
}

TEST_F(Chat, SecondStartReleasesTheOlderHandleWithoutKillingIt) {
  use_silent_node();
  touch(adapter_dir() / "dist" / "index.js");
  ASSERT_FALSE(ensure_relay_running(host, host.state));
  // The pid is copied now because the second start replaces the handle. The port never opens, so
  // that start spawns another process instead of returning early.
  pid_t first = relay()->id().value();
  ASSERT_FALSE(ensure_relay_running(host, host.state));
  pid_t second = relay()->id().value();
  EXPECT_NE(first, second);
  EXPECT_TRUE(process_alive(first));
  ::kill(first, SIGKILL);  // released: nothing else will end it
}

}  // namespace
}  // namespace tulvik
