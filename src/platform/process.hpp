// Child processes, detached programs, this program's own start and end, and executable lookup.
//
// A child is started from an argv array, never through a shell: each argument reaches the program as
// it is. Its standard streams are chosen per stream, and it gets no other descriptor (on Windows, no
// other handle) of this process, also none that was not opened close-on-exec or that is inheritable;
// the pipes the parent keeps are read with `PipeReader`. A `Child` may be shared between threads: one
// thread can block in `wait()` while another calls `kill()`.
//
// Stopping a child ends what it started. A child that `Child::start` starts heads a tree of its own. On
// POSIX a keeper of its own (the helper program tulvik-keeper, installed in lib/tulvik beside bin/)
// stands between this program and the child: the child leads a process group, and the keeper is the
// subreaper of the child's tree alone, so the tree is every process that the child started, also one
// that made a group or session of its own, and what that started in turn. The keeper reaps the tree,
// passes on the child's exit status as soon as the child ends, and stops the whole tree (SIGTERM, the
// grace, SIGKILL for what is left) when the child has ended (what a finished child left is stopped at
// its end), on `kill`, on a drop with `kill_on_drop`, at `end_this_program`, and when this program is
// killed outright or crashes. On Windows a job of its own holds the tree; `kill`, a drop with
// `kill_on_drop` and `end_this_program` end the job, and the system ends every job when this program is
// killed. Out of reach on both: what a child has started through a program outside its tree (a service
// manager, a session bus's activation, a scheduler, a container daemon, a remote shell) and a process
// of another user. This program itself reaps and signals only what it started: the keepers (on Windows,
// the children) and the programs on their own.
//
// On POSIX two threads of this code live as long as the process, each started when first needed: the
// child starter, which makes every keeper, since a keeper's parent-death signal follows the thread that
// made it; and the child reaper, which reaps each keeper and each program on its own once it has ended,
// whenever that is, by its id.
//
// Error texts are the system's: "No such file or directory (os error 2)" (see support/text.hpp).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/handle.hpp"
#include "support/result.hpp"

namespace tulvik::platform {

// The system's id of a process. The number is for logs, for the environment of a child that must name
// this process, and for tests.
class ProcessId {
 public:
  explicit ProcessId(uint32_t value) : value_(value) {}
  uint32_t value() const { return value_; }
  bool operator==(const ProcessId&) const = default;

 private:
  uint32_t value_;
};

// The read end of a pipe from a child, with its own buffer. Move-only; closes the pipe when dropped.
// Made by `Child` only.
class PipeReader {
 public:
  PipeReader(PipeReader&&) noexcept = default;
  PipeReader& operator=(PipeReader&&) noexcept = default;

  // The next line without its "\n" (and without a "\r" right before it); a last line that lacks the
  // "\n" is still a line. None at the end of the stream. A line that is not valid UTF-8 fails with
  // "stream did not contain valid UTF-8"; a failed read fails with the system's text.
  Result<std::optional<std::string>> read_line();

  // The rest of the stream, bytes as they came (not checked as UTF-8).
  Result<std::string> read_to_end();

 private:
  friend class Child;
  explicit PipeReader(SystemHandle pipe) : pipe_(std::move(pipe)) {}

  // Reads once more into the buffer; false at the end of the stream.
  Result<bool> fill();

  SystemHandle pipe_;
  std::string buffer_;
  size_t scanned_ = 0;  // bytes of buffer_ known to hold no "\n"
  bool eof_ = false;
};

// Standard input of a child.
enum class InputMode {
  Null,        // the null device
  Inherit,     // this process's own standard input
  ClosedPipe,  // a pipe whose write end is closed at once: the child reads end of input
};

// Standard output or standard error of a child.
enum class OutputMode {
  Null,     // the null device
  Inherit,  // this process's own stream
  Pipe,     // a pipe that the parent reads through `Child::take_stdout` / `take_stderr`
};

struct Command {
  // A bare program name (no folder part) is looked up in the folders of this process's PATH; any other
  // is a path, relative to the working folder of this process.
  std::filesystem::path program;
  std::vector<std::string> args;  // the arguments after argv[0], which is `program`
  std::optional<std::filesystem::path> cwd;                // none: this process's working folder
  std::vector<std::pair<std::string, std::string>> env;    // set over this process's environment
  InputMode stdin_mode = InputMode::Null;
  OutputMode stdout_mode = OutputMode::Inherit;
  OutputMode stderr_mode = OutputMode::Inherit;
  bool kill_on_drop = false;  // kill the process if the last handle goes while it still runs
};

// What a child that ran to its end produced. `code` is none when it did not exit by itself but was
// ended from outside (by a signal on POSIX).
struct ProcessOutput {
  std::optional<int32_t> code;
  std::string stdout_bytes;
  std::string stderr_bytes;
};

// Ends this program with the exit status `status`: stops every child's tree (see `Child::kill`, with
// one `grace` for all) and waits for that, for at most `grace` and a short margin; then flushes the C
// streams and ends the process at once, without destructors or exit handlers, which detached tasks
// still running could not survive. Programs started with `start_detached` run on.
[[noreturn]] void end_this_program(int status, std::chrono::milliseconds grace);

class Child {
 public:
  // Starts the command. Fails with the system's text when the program cannot be started (not found,
  // not executable, bad working folder), also when its keeper cannot (POSIX: a missing tulvik-keeper).
  static Result<std::unique_ptr<Child>> start(const Command& command);

  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // A child whose end is not known yet is killed, with what it started and without a grace, when it
  // was started with `kill_on_drop`; otherwise it runs on. Either way nothing of it stays a zombie.
  ~Child();

  ProcessId id() const { return id_; }

  // The parent's ends of the piped streams; none when the stream is not a pipe or was taken already.
  // Call these from the thread that started the child, before sharing it.
  std::optional<PipeReader> take_stdout() { return std::exchange(stdout_, std::nullopt); }
  std::optional<PipeReader> take_stderr() { return std::exchange(stderr_, std::nullopt); }

  // Ends the process and what it started. On POSIX its keeper gives every process of the tree SIGTERM
  // and, once `grace` has passed, SIGKILL to whatever remains; this returns once the keeper has ended,
  // with nothing of the tree left. On Windows its job is ended at once. Fails with "can't kill an exited
  // process" once a wait has learned the child's end.
  Result<void> kill(std::chrono::milliseconds grace);

  // Whether a wait has learned the child's end: `kill` no longer sends anything.
  bool reaped();

  // Blocks until the child has ended. Answers its exit code, or none when it was ended from outside
  // (see ProcessOutput; on POSIX also when its keeper was). Any number of threads may wait; all get the
  // same answer. A failed system wait fails with the system's text, and the child is treated as reaped
  // from then on.
  Result<std::optional<int32_t>> wait();

  // Reads the piped standard output and standard error that were not taken to their ends (both at once,
  // so a full pipe cannot stall the child), then waits.
  Result<ProcessOutput> wait_with_output();

 private:
  friend Result<ProcessId> start_detached(const Command& command);
  friend void end_this_program(int status, std::chrono::milliseconds grace);

  // What the system needs to wait for, reap and stop the process and its tree; each system's
  // implementation defines it. Shared with what reaps the process once it has ended.
  struct State;

  // Starts the command, as a program on its own (see start_detached) when `on_its_own`.
  static Result<std::unique_ptr<Child>> launch(const Command& command, bool on_its_own);

  // Stops every child that `start` started and whose tree may still run, as `kill` does, with one
  // `grace` for all; a child that is started after this fails with the system's text for a cancelled
  // operation.
  static void stop_every_child(std::chrono::milliseconds grace);

  Child(ProcessId id, bool kill_on_drop, std::shared_ptr<State> state);

  const ProcessId id_;
  const bool kill_on_drop_;
  std::optional<PipeReader> stdout_;
  std::optional<PipeReader> stderr_;
  const std::shared_ptr<State> state_;
};

// Starts `command` as a program on its own: in a session of its own, with none of this process's open
// files but the three standard streams, without a keeper, and let go (it and what it starts run on when
// this process ends; while this process runs, it is reaped in the background once it ends). Answers its
// process id once the program runs; fails as `Child::start` does. `kill_on_drop` is not used.
Result<ProcessId> start_detached(const Command& command);

// Blocks until the process `id` has ended, whether or not it is a child of this one (a child is not
// reaped). Returns at once when there is no such process.
void wait_for_process_end(ProcessId id);

// This program as it was started: the absolute path of its executable file, taken when the process
// started (so it names the file at that path even after the file has been moved or replaced), and its
// arguments after argv[0].
struct StartedProgram {
  std::filesystem::path executable;
  std::vector<std::string> args;
};
// Fails with the system's text when the system could not tell at start.
Result<StartedProgram> started_program();

// The first PATH entry holding an executable file `name` (PATH entry + name), or none. A name with a
// folder part is checked as it stands. An empty PATH entry means the current folder.
std::optional<std::filesystem::path> find_executable(std::string_view name);

// Whether a process with the id `id` (> 0) exists: one that has ended but is not reaped yet, and one of
// another user, count as existing.
bool process_exists(ProcessId id);

}  // namespace tulvik::platform
