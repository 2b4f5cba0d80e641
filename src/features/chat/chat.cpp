#include "features/chat/chat.hpp"

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "config/build_settings.hpp"
#include "host/host.hpp"
#include "platform/folders.hpp"
#include "platform/process.hpp"
#include "platform/tcp.hpp"
#include "resources/relay_files.hpp"
#include "state/app_state.hpp"
#include "support/log.hpp"
#include "platform/runtime.hpp"
#include "support/text.hpp"

namespace tulvik {

namespace fs = std::filesystem;

namespace {

constexpr int kRelayProbes = 40;
constexpr std::string_view kChatLabel = "chat";

// The executable names and the search-path separator of this platform.
constexpr std::string_view kNodeFile = "node";
constexpr std::string_view kNpmFile = "npm";
constexpr char kPathListSeparator = ':';

constexpr std::string_view kAuthHint =
    "Claude Code へのログインが必要です。 ターミナルで `claude` を実行してログインしてから、チャット窓を開き直してください。";

using Environment = std::vector<std::pair<std::string, std::string>>;

// A path as UTF-8 text, invalid bytes replaced.
std::string path_text(const fs::path& path) { return utf8_lossy(path.native()); }

// Whether the file-system metadata of `path` can be read.
bool entry_exists(const fs::path& path) {
  std::error_code error;
  return fs::exists(path, error);
}

// "Some(1)" for a value, "None" without one.
std::string some_text(std::optional<int64_t> value) {
  return value ? fmt::format("Some({})", *value) : std::string("None");
}

// An environment variable that is set and valid UTF-8.
std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// The code point at `i` of valid UTF-8 text; `i` moves past it.
char32_t next_code_point(std::string_view text, size_t& i) {
  auto lead = static_cast<unsigned char>(text[i]);
  int length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  char32_t c = length == 1 ? lead : lead & (0x3F >> (length - 1));
  for (int k = 1; k < length; ++k) c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
  i += static_cast<size_t>(length);
  return c;
}

// How many non-empty pieces splitting valid UTF-8 text at Unicode white space gives.
size_t count_words(std::string_view text) {
  size_t words = 0;
  bool in_word = false;
  for (size_t i = 0; i < text.size();) {
    bool space = is_unicode_space(next_code_point(text, i));
    if (!space && !in_word) ++words;
    in_word = !space;
  }
  return words;
}

// Node.js: on the search path, else where its installers put it off the search path: the system-wide
// folder named by `ProgramFiles` (set only on Windows) and the per-user folder under local application
// data.
std::optional<fs::path> find_node() {
  if (auto found = platform::find_executable(kNodeFile)) return found;
  std::vector<fs::path> candidates;
  if (auto program_files = env_text("ProgramFiles")) candidates.push_back(fs::path(*program_files) / "nodejs" / kNodeFile);
  if (auto local = platform::local_data_dir()) candidates.push_back(*local / "Programs" / "nodejs" / kNodeFile);
  for (const fs::path& candidate : candidates) {
    if (entry_exists(candidate)) return candidate;
  }
  return std::nullopt;
}

// npm: on the search path, else beside the Node.js executable.
std::optional<fs::path> find_npm(const fs::path& node) {
  if (auto found = platform::find_executable(kNpmFile)) return found;
  fs::path beside = node.parent_path() / kNpmFile;
  if (entry_exists(beside)) return beside;
  return std::nullopt;
}

// Copies the relay's files from the resource folder into the staging folder, replacing older copies.
// Answers the staging folder.
Result<fs::path> stage_relay_files(Host& host) {
  auto resources = host.resource_dir();
  if (!resources) return context("resource_dir unresolved", resources.error());
  fs::path source = *resources / "channel";
  auto app_data = host.app_data_dir();
  if (!app_data) return context("app_data_dir unresolved", app_data.error());
  fs::path staging = *app_data / "channel";
  std::error_code error;
  fs::create_directories(staging, error);
  if (error) return context("staging dir create failed", os_error_text(error.value()));
  for (std::string_view name : resources::kRelayFiles) {
    fs::path from = source / name;
    fs::path to = staging / name;
    fs::copy_file(from, to, fs::copy_options::overwrite_existing, error);
    if (error) {
      return fail(fmt::format("stage {} failed ({} → {}): {}", name, path_text(from), path_text(to),
                              os_error_text(error.value())));
    }
  }
  logf("[channel] staged relay to {}", path_text(staging));
  return staging;
}

// Runs `npm install` in the staging folder when the adapter is missing there.
Result<void> ensure_adapter(const fs::path& staging, const fs::path& node) {
  if (find_acp_adapter_entry(staging)) return {};
  auto npm = find_npm(node);
  if (!npm) {
    return fail(fmt::format("npm が見つかりません。 Node.js ({}) をインストールしてください", config::kNodeDownloadUrl));
  }
  logf("[channel] npm install starting in {} (npm={})", path_text(staging), path_text(*npm));
  platform::Command command{
      .program = *npm,
      .args = {"install", "--no-audit", "--no-fund", "--loglevel=error"},
      .cwd = staging,
      .stdin_mode = platform::InputMode::Null,
      .stdout_mode = platform::OutputMode::Pipe,
      .stderr_mode = platform::OutputMode::Pipe,
  };
  auto child = platform::Child::start(command);
  if (!child) return context("npm install spawn failed", child.error());
  auto output = (*child)->wait_with_output();
  if (!output) return context("npm install spawn failed", output.error());
  if (output->code != 0) {
    return fail(fmt::format("npm install failed (exit {}): {}", some_text(output->code), utf8_lossy(output->stderr_bytes)));
  }
  log_line("[channel] npm install done");
  auto entry = find_acp_adapter_entry(staging);
  if (!entry) return entry.take_error();
  return {};
}

// Creates the data folders and answers the relay's variables, set over the program's own environment.
Result<Environment> relay_environment(Host& host, const fs::path& node, const fs::path& staging) {
  auto app_data = host.app_data_dir();
  if (!app_data) return context("app_data_dir unresolved", app_data.error());
  fs::path data = *app_data / "channel-data";
  std::error_code error;
  fs::create_directories(data / "uploads", error);
  if (error) return context("data dir create failed", os_error_text(error.value()));
  auto home = platform::profile_dir();
  if (!home) return fail("home dir unresolved");
  fs::path work = *home / "Tulvik";
  fs::create_directories(work, error);  // the relay reports a missing working folder itself
  auto entry = find_acp_adapter_entry(staging);
  if (!entry) return entry.take_error();
  std::string entry_text = path_text(*entry);
  if (count_words(entry_text) >= 2) {
    logf("[channel] WARNING: adapter path contains whitespace — ACP spawn will likely fail: {}", entry_text);
  }
  Environment env = {
      {"TULVIK_CHANNEL_DRIVER", "acp"},
      {"TULVIK_CHANNEL_PORT", std::to_string(host.settings().relay_port)},
      {"TULVIK_CHANNEL_HISTORY", (data / "history.json").native()},
      {"TULVIK_CHANNEL_UPLOADS", (data / "uploads").native()},
      {"TULVIK_ACP_SESSION_FILE", (data / "acp_session.json").native()},
      {"TULVIK_ACP_CWD", work.native()},
      {"TULVIK_ACP_CMD", "node " + entry_text},
      {"TULVIK_ACP_LABEL", "Claude"},
      {"TULVIK_CHAT_ENGINE_ID", "claude"},
      {"TULVIK_ACP_AUTH_HINT", std::string(kAuthHint)},
  };
  // The adapter is started as plain "node": the folder of the Node.js found here comes first.
  if (node.has_parent_path()) {
    env.emplace_back("PATH", node.parent_path().native() + kPathListSeparator + env_text("PATH").value_or(""));
  }
  return env;
}

// Starts `node server-relay.mjs` in the staging folder and keeps its handle in `relay_child`.
Result<void> start_relay(Host& host, AppState& state, const fs::path& node, const fs::path& staging,
                         Environment env) {
  platform::Command command{
      .program = node,
      .args = {"server-relay.mjs"},
      .cwd = staging,
      .env = std::move(env),
      .stdin_mode = platform::InputMode::Null,
      .stdout_mode = platform::OutputMode::Inherit,
      .stderr_mode = platform::OutputMode::Inherit,
      .kill_on_drop = false,
  };
  auto child = platform::Child::start(command);
  if (!child) return context("relay spawn failed", child.error());
  logf("[channel] relay spawned (pid={}) on port {}", some_text((*child)->id().value()),
       host.settings().relay_port);
  std::shared_ptr<platform::Child> handle = std::move(*child);
  // The older handle, if any, is released after the swap; its process is not killed.
  state.relay_child->exchange(std::move(handle));
  return {};
}

Result<void> wait_for_relay(const Settings& settings) {
  for (int attempt = 0; attempt < kRelayProbes; ++attempt) {
    if (probe_relay_port(settings)) {
      log_line("[channel] relay is up");
      return {};
    }
    sleep_for(settings.timing.relay_probe_pause);
  }
  return fail(fmt::format("relay が {} で起動しませんでした。 ログ (logging 出力先) を確認してください",
                          settings.relay_port));
}

}  // namespace

bool probe_relay_port(const Settings& settings) {
  return platform::loopback_port_accepts(settings.relay_port, settings.timing.relay_probe_timeout);
}

Result<fs::path> find_acp_adapter_entry(const fs::path& staging) {
  fs::path base = staging / "node_modules" / "@zed-industries" / "claude-code-acp";
  for (std::string_view entry : {"dist/index.js", "index.js"}) {
    fs::path candidate = base / entry;
    if (entry_exists(candidate)) return candidate;
  }
  return fail("claude-code-acp が node_modules に見つかりません (npm install 未完了?)");
}

Result<void> ensure_relay_running(Host& host, AppState& state) {
  if (probe_relay_port(host.settings())) return {};
  auto node = find_node();
  if (!node) {
    return fail(fmt::format("Node.js が見つかりません。 チャット窓には Node.js ({}) のインストールが必要です (β 期間中)",
                            config::kNodeDownloadUrl));
  }
  auto staging = stage_relay_files(host);
  if (!staging) return staging.take_error();
  if (auto adapter = ensure_adapter(*staging, *node); !adapter) return adapter;
  auto env = relay_environment(host, *node, *staging);
  if (!env) return env.take_error();
  if (auto started = start_relay(host, state, *node, *staging, std::move(*env)); !started) return started;
  return wait_for_relay(host.settings());
}

Result<void> open_chat_window(Host& host, AppState& state) {
  if (auto running = ensure_relay_running(host, state); !running) return running;
  if (host.has_window(kChatLabel)) {
    for (WindowAction action : {WindowAction::Show, WindowAction::Unminimize, WindowAction::Focus}) {
      (void)host.window_action(kChatLabel, action);  // a window that cannot be raised stays as it is
    }
    return {};
  }
  WindowSpec spec{
      .label = std::string(kChatLabel),
      .url = fmt::format("http://127.0.0.1:{}", host.settings().relay_port),
      .title = "とるびく チャット",
      .width = 480,
      .height = 760,
      .min_width = 360,
      .min_height = 480,
  };
  if (auto built = host.create_window(spec); !built) return context("chat window build failed", built.error());
  return {};
}

Result<Answer> chat_window_open(Host& host, AppState& state, const CommandArgs& /*args*/) {
  if (auto opened = open_chat_window(host, state); !opened) return opened.take_error();
  return Answer();
}

}  // namespace tulvik
