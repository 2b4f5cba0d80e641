// Streamed runs: claude_stream_start with its three tasks (output reader, error collector, waiter), and
// claude_stream_abort.
//
// The table `claude_streams` holds a run's child from its start until the waiter sees it end, or until
// an abort or a replacing start takes it out. The waiter keeps its own handle of the child and blocks in
// `Child::wait` without the table's lock, so abort and replacement can reach the entry meanwhile; the
// child's own guard keeps their kill away from an already reaped process.

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

#include "features/claude/claude.hpp"
#include "host/host.hpp"
#include "platform/process.hpp"
#include "state/app_state.hpp"
#include "support/log.hpp"
#include "support/timing.hpp"
#include "platform/runtime.hpp"

namespace tulvik {
namespace {

using nlohmann::json;
using platform::Child;
using platform::PipeReader;

// What the three tasks of one run share: the collected standard error, how many of the two output
// streams are still being read, and whether the run is closed: once the "-done" is due, no line event
// goes out any more.
class StreamRun {
 public:
  // Sends the line event, unless the run is closed; answers false when it is. Under the run's lock, so
  // that no line event can follow the close.
  bool send_line(Host& host, const std::string& event, std::string line) {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    (void)host.emit(event, json(std::move(line)));
    return true;
  }

  void append_stderr_line(const std::string& line) {
    std::lock_guard lock(mutex_);
    stderr_text_ += line;
    stderr_text_ += '\n';
  }

  void stream_ended() {
    std::lock_guard lock(mutex_);
    --open_streams_;
    ended_.notify_all();
  }

  // Blocks until both streams have ended, or for at most `limit`, then closes the run and answers the
  // standard error collected.
  std::string close(Millis limit) {
    std::unique_lock lock(mutex_);
    ended_.wait_for(lock, limit, [this] { return open_streams_ == 0; });
    closed_ = true;
    return stderr_text_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable ended_;
  std::string stderr_text_;
  int open_streams_ = 2;
  bool closed_ = false;
};

// Removes and kills the child under `request_id` (with the stop grace of `settings`) and waits for its
// end. Answers whether there was one. The caller holds the table's lock. A failed kill or wait is
// ignored: the entry is gone either way.
bool stop_entry(ClaudeStreamMap& streams, const std::string& request_id, const Settings& settings) {
  auto node = streams.children.extract(request_id);
  if (node.empty()) return false;
  (void)node.mapped()->kill(settings.timing.child_stop_grace);
  (void)node.mapped()->wait();
  return true;
}

void forward_stream_stdout(Host& host, const std::string& event, PipeReader out, StreamRun& run) {
  for (;;) {
    auto line = out.read_line();
    if (!line) {
      logf("[claude_stream] stdout read error: {}", line.error());
      break;
    }
    if (!*line || !run.send_line(host, event, std::move(**line))) break;
  }
  run.stream_ended();
}

void collect_stream_stderr(PipeReader err, StreamRun& run) {
  for (;;) {
    auto line = err.read_line();
    if (!line || !*line) break;
    run.append_stderr_line(**line);
  }
  run.stream_ended();
}

void wait_stream_exit(Host& host, const std::string& done_event, StreamRun& run, const std::string& request_id,
                      ClaudeStreamMap& streams, const std::shared_ptr<Child>& child) {
  auto waited = child->wait();
  bool still_registered = false;
  {
    std::lock_guard lock(streams.mutex);
    auto it = streams.children.find(request_id);
    if (it != streams.children.end() && it->second == child) {
      streams.children.erase(it);
      still_registered = true;
    }
  }
  json exit_code = nullptr;
  if (!waited) {
    logf("[claude_stream] wait failed: {}", waited.error());
  } else if (still_registered && waited->has_value()) {
    exit_code = **waited;
  }
  // The run's pipes may still be held by a process outside the tool's tree, or by what the tool left
  // while its keeper stops it: the "-done" waits for their end for at most the stop grace, whether the
  // tool ended by itself or was stopped.
  std::string stderr_text = run.close(host.settings().timing.child_stop_grace);
  (void)host.emit(done_event, json{{"exitCode", exit_code}, {"stderr", std::move(stderr_text)}});
}

}  // namespace

Result<Answer> claude_stream_start(Host& host, AppState& state, const CommandArgs& args) {
  auto opts = args.record<ClaudeStreamOpts>("opts", decode_claude_stream_opts);
  if (!opts) return opts.take_error();
  auto path = find_claude();
  if (!path) return fail("Claude Code not installed");
  std::string line_event = "claude-stream-" + opts->request_id;
  std::string done_event = line_event + "-done";

  platform::Command command;
  command.program = *path;
  command.args = claude_stream_args(*opts);
  command.stdin_mode = platform::InputMode::Null;
  command.stdout_mode = platform::OutputMode::Pipe;
  command.stderr_mode = platform::OutputMode::Pipe;
  command.kill_on_drop = true;
  auto started = Child::start(command);
  if (!started) return context("claude spawn failed", started.error());
  std::shared_ptr<Child> child = std::move(*started);
  std::optional<PipeReader> out = child->take_stdout();
  if (!out) return fail("claude stdout missing");
  std::optional<PipeReader> err = child->take_stderr();
  if (!err) return fail("claude stderr missing");

  // Tasks are copyable functions: the move-only pipe ends travel in shared handles.
  auto run = std::make_shared<StreamRun>();
  auto out_pipe = std::make_shared<PipeReader>(std::move(*out));
  auto err_pipe = std::make_shared<PipeReader>(std::move(*err));
  spawn("claude-stdout", [&host, line_event, out_pipe, run] {
    forward_stream_stdout(host, line_event, std::move(*out_pipe), *run);
  });
  spawn("claude-stderr", [err_pipe, run] { collect_stream_stderr(std::move(*err_pipe), *run); });

  std::shared_ptr<ClaudeStreamMap> streams = state.claude_streams;
  {
    std::lock_guard lock(streams->mutex);
    stop_entry(*streams, opts->request_id, host.settings());
    streams->children.emplace(opts->request_id, child);
  }
  spawn("claude-wait", [&host, done_event, run, request_id = opts->request_id, streams, child] {
    wait_stream_exit(host, done_event, *run, request_id, *streams, child);
  });
  return Answer();
}

Result<Answer> claude_stream_abort(Host& host, AppState& state, const CommandArgs& args) {
  auto request_id = args.text("requestId");
  if (!request_id) return request_id.take_error();
  std::shared_ptr<ClaudeStreamMap> streams = state.claude_streams;
  std::lock_guard lock(streams->mutex);
  return Answer(stop_entry(*streams, *request_id, host.settings()));
}

}  // namespace tulvik
