#include "features/bridge/bridge_jobs.hpp"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>

#include <fmt/format.h>

#include "features/claude/claude.hpp"
#include "platform/folders.hpp"
#include "support/json_record.hpp"
#include "support/log.hpp"
#include "platform/runtime.hpp"
#include "support/text.hpp"

namespace tulvik {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

// The unbounded channel from the output reader to the flusher. Putting never waits.
class ChunkChannel {
 public:
  enum class Taken { Chunk, Tick, Closed };

  void put(json chunk) {
    std::lock_guard lock(mutex_);
    chunks_.push_back(std::move(chunk));
    ready_.notify_one();
  }

  // The sending end is gone: the flusher drains what is left and ends.
  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    ready_.notify_one();
  }

  // Waits for a chunk (stored in `chunk`), for `deadline`, or for the channel to be closed and empty.
  Taken take_until(Clock::time_point deadline, json& chunk) {
    std::unique_lock lock(mutex_);
    if (!ready_.wait_until(lock, deadline, [this] { return !chunks_.empty() || closed_; })) {
      return Taken::Tick;
    }
    if (chunks_.empty()) return Taken::Closed;
    chunk = std::move(chunks_.front());
    chunks_.pop_front();
    return Taken::Chunk;
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<json> chunks_;
  bool closed_ = false;
};

// What the line rules remember of a run's output.
struct JobRunState {
  std::optional<std::string> session_id;
  std::optional<std::string> result;
};

json delta_chunk(std::string text) { return {{"type", "delta"}, {"text", std::move(text)}}; }
json error_chunk(std::string message) { return {{"type", "error"}, {"message", std::move(message)}}; }

// The content elements of "message" whose "type" is `type`.
std::vector<json> content_of_type(const json& line, std::string_view type) {
  std::vector<json> found;
  const json& content = member_or_null(member_or_null(line, "message"), "content");
  if (!content.is_array()) return found;
  for (const json& element : content) {
    if (string_member(element, "type") == type) found.push_back(element);
  }
  return found;
}

// Applies the line rules to one line of the tool's output.
void apply_line_rules(std::string_view text, JobRunState& run, ChunkChannel& channel) {
  auto parsed = parse_json(text);
  if (!parsed) return;
  const json& line = *parsed;
  if (auto id = string_member(line, "session_id")) run.session_id = std::move(id);
  std::string type = string_member(line, "type").value_or("");
  if (type == "user") {
    for (size_t i = 0, n = content_of_type(line, "tool_result").size(); i < n; ++i) {
      channel.put({{"type", "tool-result"}});
    }
  } else if (type == "assistant") {
    for (const json& element : content_of_type(line, "tool_use")) {
      channel.put({{"type", "tool"}, {"name", string_member(element, "name").value_or("tool")}});
    }
  } else if (type == "result") {
    if (auto result = string_member(line, "result")) run.result = std::move(result);
  } else if (type == "stream_event") {
    const json& event = member_or_null(line, "event");
    const json& delta = member_or_null(event, "delta");
    auto delta_text = string_member(delta, "text");
    if (string_member(event, "type") == "content_block_delta" &&
        string_member(delta, "type") == "text_delta" && delta_text) {
      channel.put(delta_chunk(std::move(*delta_text)));
    }
  }
}

// Sends every chunk of the channel in order, merging consecutive deltas; pending delta text goes out
// on each `tick`, before any other chunk, and at the end.
void flush_job_deltas(ChunkChannel& channel, const std::string& reply_topic, const RealtimeSink& sink,
                      Millis tick) {
  std::string pending;
  auto send_pending = [&] {
    if (pending.empty()) return;
    (void)send_job_chunk(sink, reply_topic, delta_chunk(std::exchange(pending, {})));
  };
  auto next_tick = Clock::now() + tick;
  for (;;) {
    json chunk;
    switch (channel.take_until(next_tick, chunk)) {
      case ChunkChannel::Taken::Tick:
        send_pending();
        next_tick += tick;
        break;
      case ChunkChannel::Taken::Closed:
        send_pending();
        return;
      case ChunkChannel::Taken::Chunk:
        if (auto text = string_member(chunk, "text"); string_member(chunk, "type") == "delta" && text) {
          pending += *text;
        } else {
          send_pending();
          (void)send_job_chunk(sink, reply_topic, chunk);
        }
        break;
    }
  }
}

// Reads a pipe to its end on a task of its own; the future holds what was read ("" after a failure).
std::future<std::string> drain_in_background(std::optional<platform::PipeReader> pipe) {
  auto promise = std::make_shared<std::promise<std::string>>();
  std::future<std::string> text = promise->get_future();
  auto shared_pipe = std::make_shared<std::optional<platform::PipeReader>>(std::move(pipe));
  spawn("job-stderr", [promise, shared_pipe] {
    std::string bytes;
    if (*shared_pipe) {
      auto read = (*shared_pipe)->read_to_end();
      if (read) bytes = std::move(*read);
    }
    promise->set_value(std::move(bytes));
  });
  return text;
}

// Runs the job to its end and answers its final chunk; every other chunk has been sent by then.
json run_job(const RemoteJob& job, const std::string& reply_topic, const RealtimeSink& sink,
             Millis delta_tick) {
  std::optional<std::filesystem::path> claude = find_claude();
  if (!claude) return error_chunk("Claude Code not installed on this Mac");
  auto started = platform::Child::start(remote_job_command(*claude, job, platform::profile_dir()));
  if (!started) return error_chunk("spawn claude: " + started.error());
  platform::Child& child = **started;
  std::optional<platform::PipeReader> out = child.take_stdout();
  if (!out) return error_chunk("claude stdout missing");
  std::future<std::string> err = drain_in_background(child.take_stderr());

  auto channel = std::make_shared<ChunkChannel>();
  auto flushed = std::make_shared<std::promise<void>>();
  std::future<void> flusher_ended = flushed->get_future();
  spawn("job-flush", [channel, flushed, reply_topic, sink, delta_tick] {
    flush_job_deltas(*channel, reply_topic, sink, delta_tick);
    flushed->set_value();
  });

  JobRunState run;
  for (;;) {
    auto line = out->read_line();
    if (!line || !line->has_value()) break;
    apply_line_rules(**line, run, *channel);
  }
  // Reading may have stopped before the end of the output: closing the pipe makes further writes of
  // the tool fail instead of blocking it forever on a full pipe while the run waits for its exit.
  out.reset();
  channel->close();
  flusher_ended.wait();

  auto code = child.wait();
  if (!code) return error_chunk("wait: " + code.error());
  if (*code == 0) {
    return {
        {"type", "done"}, {"session_id", text_or_null(run.session_id)}, {"result", text_or_null(run.result)}};
  }
  std::string stderr_bytes = err.get();
  std::string_view stderr_text = is_valid_utf8(stderr_bytes) ? std::string_view(stderr_bytes) : "";
  // A child ended by a signal has no exit code; it is reported as -1.
  return error_chunk(fmt::format("claude exit {}: {}", code->value_or(-1), utf8_prefix(stderr_text, 300)));
}

}  // namespace

platform::Command remote_job_command(const std::filesystem::path& claude, const RemoteJob& job,
                                     const std::optional<std::filesystem::path>& home) {
  platform::Command command;
  command.program = claude;
  command.args = claude_stream_leading_args(job.prompt);
  append_flag_if_set(command.args, "--model", job.model);
  append_flag_if_set(command.args, "--append-system-prompt", job.append_system_prompt);
  append_flag_if_set(command.args, "--resume", job.resume_session_id);
  if (job.remote_readonly) {
    command.args.insert(command.args.end(),
                        {"--allowedTools", "Read Grep Glob WebSearch WebFetch TodoWrite Task",
                         "--disallowedTools", "Bash Edit Write NotebookEdit"});
  } else {
    command.args.insert(command.args.end(), {"--permission-mode", "bypassPermissions"});
  }
  if (home) {
    std::error_code ec;
    std::filesystem::path projects = *home / "AI_Projects";
    if (std::filesystem::exists(projects, ec)) {
      logf("[bridge-rt] cwd={}", projects.string());
      command.cwd = projects;
    }
    std::filesystem::path added = *home / "Tulvik";
    if (std::filesystem::exists(added, ec)) {
      logf("[bridge-rt] --add-dir={}", added.string());
      command.args.insert(command.args.end(), {"--add-dir", added.string()});
    }
  }
  command.stdin_mode = platform::InputMode::Null;
  command.stdout_mode = platform::OutputMode::Pipe;
  command.stderr_mode = platform::OutputMode::Pipe;
  command.kill_on_drop = true;
  return command;
}

void run_remote_job(RemoteJob job, std::string reply_topic, RealtimeSink sink, Millis delta_tick) {
  json final_chunk = run_job(job, reply_topic, sink, delta_tick);
  (void)send_job_chunk(sink, reply_topic, final_chunk);
}

Result<void> send_job_chunk(const RealtimeSink& sink, const std::string& reply_topic, const json& chunk) {
  json frame = {{"event", "broadcast"},
                {"payload", {{"event", "chunk"}, {"payload", chunk}, {"type", "broadcast"}}},
                {"ref", nullptr},
                {"topic", reply_topic}};
  return ws_send_frame(sink, frame);
}

}  // namespace tulvik
