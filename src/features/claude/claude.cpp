// The command line of a streamed run, and the one-shot commands: claude_spawn, claude_status,
// claude_install.

#include "features/claude/claude.hpp"

#include <array>

#include "config/build_settings.hpp"
#include "platform/process.hpp"
#include "support/json_record.hpp"
#include "support/text.hpp"

namespace tulvik {
namespace {

using nlohmann::json;

// The entries marked true are the ones `decode_claude_stream_opts` reads with `get`, the others
// with `optional`; names and kinds here must stay in step with those reads.
constexpr std::array<FieldSpec, 7> kStreamOptsFields{{
    {"requestId", FieldKind::Text, true},
    {"prompt", FieldKind::Text, true},
    {"appendSystemPrompt", FieldKind::Text, false},
    {"resumeSessionId", FieldKind::Text, false},
    {"additionalDirs", FieldKind::TextList, false},
    {"sessionId", FieldKind::Text, false},
    {"model", FieldKind::Text, false},
}};

// A run of the tool with both output streams piped; the child is not killed when dropped.
platform::Command piped_tool_command(const std::filesystem::path& path, std::vector<std::string> args,
                                     platform::InputMode stdin_mode) {
  // Standard input is left to the caller, while both outputs are piped because the one-shot
  // commands collect them through `wait_with_output`.
  platform::Command command;
  command.program = path;
  command.args = std::move(args);
  command.stdin_mode = stdin_mode;
  command.stdout_mode = platform::OutputMode::Pipe;
  command.stderr_mode = platform::OutputMode::Pipe;
  return command;
}

}  // namespace

Result<ClaudeStreamOpts> decode_claude_stream_opts(const json& value) {
  auto record = read_record(value, "ClaudeStreamOpts", kStreamOptsFields);
  if (!record) return record.take_error();
  ClaudeStreamOpts opts;
  opts.request_id = record->get<std::string>("requestId");
  opts.prompt = record->get<std::string>("prompt");
  // Absent and empty stay distinct from here on, which matters for `resumeSessionId`: an empty one
  // still counts as present in `claude_stream_args`.
  opts.append_system_prompt = record->optional<std::string>("appendSystemPrompt");
  opts.resume_session_id = record->optional<std::string>("resumeSessionId");
  opts.additional_dirs = record->optional<std::vector<std::string>>("additionalDirs");
  opts.session_id = record->optional<std::string>("sessionId");
  opts.model = record->optional<std::string>("model");
  return opts;
}

// The prompt must directly follow "-p". It is one list element of its own, so spaces or quotes in
// it do not split it.
std::vector<std::string> claude_stream_leading_args(std::string_view prompt) {
  return {"-p",        std::string(prompt), "--output-format", "stream-json", "--include-partial-messages",
          "--verbose", "--exclude-dynamic-system-prompt-sections"};
}

void append_flag_if_set(std::vector<std::string>& args, std::string_view flag,
                        const std::optional<std::string>& value) {
  // Flag and value go in together or not at all; a flag without its value would take the next
  // argument as one.
  if (!value || value->empty()) return;
  args.emplace_back(flag);
  args.push_back(*value);
}

// With prompt "hi", model "sonnet", an empty resume id and session id "s1", the result is the
// seven leading arguments plus "--model" and "sonnet": the empty resume id adds nothing itself yet
// still suppresses "s1".
std::vector<std::string> claude_stream_args(const ClaudeStreamOpts& opts) {
  std::vector<std::string> args = claude_stream_leading_args(opts.prompt);
  append_flag_if_set(args, "--model", opts.model);
  append_flag_if_set(args, "--append-system-prompt", opts.append_system_prompt);
  // A resumed session, even an empty id, rules out "--session-id".
  if (opts.resume_session_id) {
    append_flag_if_set(args, "--resume", opts.resume_session_id);
  } else {
    append_flag_if_set(args, "--session-id", opts.session_id);
  }
  // The flag is repeated for each folder, so two folders add four arguments. Unlike the options
  // above, an empty folder name is passed on as it stands.
  for (const std::string& dir : opts.additional_dirs.value_or(std::vector<std::string>())) {
    args.emplace_back("--add-dir");
    args.push_back(dir);
  }
  return args;
}

Result<Answer> claude_spawn(Host&, AppState&, const CommandArgs& args) {
  // The argument is checked before the search, so a bad `prompt` is reported even where the tool
  // is not installed.
  auto prompt = args.text("prompt");
  if (!prompt) return prompt.take_error();
  auto path = find_claude();
  if (!path) return fail("Claude Code not installed");

  // Uses neither the streaming flags nor `AppState::claude_streams`, so `claude_stream_abort`
  // cannot reach this child, and the call blocks until the child's output has been collected.
  auto child = platform::Child::start(piped_tool_command(*path, {"-p", *prompt}, platform::InputMode::ClosedPipe));
  if (!child) return context("spawn failed", child.error());
  auto output = (*child)->wait_with_output();
  if (!output) return context("wait failed", output.error());

  // A child ended by a signal has no exit code; it is reported as -1.
  return Answer{{"exit_code", output->code.value_or(-1)},
              {"stdout", utf8_lossy(output->stdout_bytes)},
              {"stderr", utf8_lossy(output->stderr_bytes)}};
}

Result<Answer> claude_status(Host&, AppState&, const CommandArgs&) {
  auto path = find_claude();
  // A missing tool is a normal answer here, whereas `claude_spawn` treats it as an error. Only a
  // failed start or wait makes this command fail.
  if (!path) return Answer{{"status", "not_installed"}};

  auto child = platform::Child::start(piped_tool_command(*path, {"--version"}, platform::InputMode::Inherit));
  if (!child) return context("spawn --version failed", child.error());
  auto output = (*child)->wait_with_output();
  if (!output) return context("spawn --version failed", output.error());

  // The version stays null unless the exit code is 0. A child without an exit code also fails that
  // comparison, and the status is "ready" in either case, since it only says that the executable
  // was found and could be run.
  Answer version = nullptr;
  if (output->code == 0) {
    std::string text = utf8_lossy(output->stdout_bytes);
    version = std::string(trim_white_space(text));
  }
  return Answer{{"status", "ready"}, {"path", utf8_lossy(path->native())}, {"version", version}};
}

// Does not look for the tool first, so the page gets this error even when `claude_status` answers
// "ready".
Result<Answer> claude_install(Host&, AppState&, const CommandArgs&) {
  std::string text = "Windows auto-install not yet supported. Please install Claude Code manually from ";
  text += config::kClaudeDownloadUrl;
  return fail(std::move(text));
}

}  // namespace tulvik
