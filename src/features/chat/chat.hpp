// The chat window and its local relay.
//
// The chat window (label "chat") shows the page that a local Node.js relay serves on 127.0.0.1 at the
// relay port of the host's settings. `ensure_relay_running` makes sure something listens there: it finds
// Node.js, copies the relay's files (the script, its package file, its page and the mark the page shows)
// from the resource folder's `channel` folder into the staging folder (application data + `channel`),
// installs the npm dependencies there when the Claude Code ACP adapter is missing, starts `node
// server-relay.mjs` with the relay's environment, keeps the child in `AppState::relay_child` and waits
// until the port accepts connections. Whatever already listens on the port counts as the relay.
//
// Every failure is one text, in Japanese for what the user must install or check. Nothing is rolled back:
// staged files, the npm installation, created folders and a started relay stay. The relay is never killed
// here; a newer start replaces the handle in `relay_child` without killing the older process, the exit
// handling kills the one left there, and the program's end the older ones (platform::end_this_program).
// Killing a relay ends what it started too: the adapter and what that runs.
//
// Each operation blocks its calling task (npm install has no time-out; the port wait is bounded by a fixed
// number of probes and the settings' pauses between them). Two runs are not serialised; `relay_child` is
// locked only for the swap.
#pragma once

#include <filesystem>

#include <nlohmann/json.hpp>

#include "host/command_args.hpp"
#include "host/settings.hpp"
#include "support/result.hpp"

namespace tulvik {

class Host;
struct AppState;

// Whether a TCP connection to 127.0.0.1 on the settings' `relay_port` is established within their
// `relay_probe_timeout`.
bool probe_relay_port(const Settings& settings);

// The adapter's entry below `staging`: node_modules/@zed-industries/claude-code-acp, then "dist/index.js"
// or else "index.js", whichever exists (a folder of that name counts). Error:
// "claude-code-acp が node_modules に見つかりません (npm install 未完了?)".
Result<std::filesystem::path> find_acp_adapter_entry(const std::filesystem::path& staging);

// Succeeds once the relay port accepts connections, starting the relay when it does not.
Result<void> ensure_relay_running(Host& host, AppState& state);

// `ensure_relay_running`, then shows, unminimizes and focuses the "chat" window, or creates it.
Result<void> open_chat_window(Host& host, AppState& state);

// The command `chat_window_open` (no arguments): null, or the error text of `open_chat_window`.
Result<Answer> chat_window_open(Host& host, AppState& state, const CommandArgs& args);

}  // namespace tulvik
