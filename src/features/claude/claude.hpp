// The Claude Code command-line tool: finding it, and the page's five commands around it.
//
// `claude_stream_start` runs the tool with stream-JSON output and sends each line of its standard output
// to the page as the event "claude-stream-{requestId}", then exactly one "claude-stream-{requestId}-done"
// event with {"exitCode": code or null, "stderr": the whole standard error}. The running child stays in
// `AppState::claude_streams` under its request id until it ends, `claude_stream_abort` takes it out, or a
// new run under the same id replaces it (the old child is killed first; its "-done" then carries a null
// `exitCode`). The "-done" of a run that ended by itself follows the end of both output streams; that
// of a stopped run follows their end too, or the stop grace after the child's end, whichever comes
// first, for a process that left the child's tree (a session of its own) may hold them open for long.
// No line event follows the "-done". `claude_spawn` runs the tool once with a prompt and answers its
// whole output; `claude_status` answers whether the tool is there and its version; `claude_install`
// always fails with a pointer to the download page.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/command_args.hpp"
#include "support/result.hpp"

namespace tulvik {

class Host;
struct AppState;

// The Claude Code executable: the first that exists of `TULVIK_CLAUDE_PATH`, "claude" on PATH, the
// known install locations, the VS Code extension's bundled binary and the tool-kit's bundled copies.
// Looked up afresh on every call; each step writes a "[find_claude]" log line. Never fails.
std::optional<std::filesystem::path> find_claude();

// The `opts` argument of `claude_stream_start`.
struct ClaudeStreamOpts {
  std::string request_id;
  std::string prompt;
  std::optional<std::string> append_system_prompt;
  std::optional<std::string> resume_session_id;
  std::optional<std::vector<std::string>> additional_dirs;
  std::optional<std::string> session_id;
  std::optional<std::string> model;
};

// Reads the record from an object (by field name) or a seven-element array; errors are the record
// reader's texts naming "struct ClaudeStreamOpts".
Result<ClaudeStreamOpts> decode_claude_stream_opts(const nlohmann::json& value);

// The leading arguments of every streamed run: "-p", the prompt, "--output-format", "stream-json",
// "--include-partial-messages", "--verbose", "--exclude-dynamic-system-prompt-sections".
std::vector<std::string> claude_stream_leading_args(std::string_view prompt);

// Appends `flag` and `value` when the value is present and not empty.
void append_flag_if_set(std::vector<std::string>& args, std::string_view flag,
                        const std::optional<std::string>& value);

// The whole argument list of a page's streamed run (the leading arguments, then model, system-prompt
// extension, session and added folders).
std::vector<std::string> claude_stream_args(const ClaudeStreamOpts& opts);

// The command bodies of the dispatcher.
Result<Answer> claude_stream_start(Host& host, AppState& state, const CommandArgs& args);
Result<Answer> claude_stream_abort(Host& host, AppState& state, const CommandArgs& args);
Result<Answer> claude_spawn(Host& host, AppState& state, const CommandArgs& args);
Result<Answer> claude_status(Host& host, AppState& state, const CommandArgs& args);
Result<Answer> claude_install(Host& host, AppState& state, const CommandArgs& args);

}  // namespace tulvik
