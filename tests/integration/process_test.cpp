#include "platform/process.hpp"

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN  // keeps out the shell's FindExecutable macro
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "support/file_helpers.hpp"
#include "support/system_text.hpp"
#include "support/temp_dir.hpp"
#include "support/timing.hpp"
#include "support/wait_until.hpp"
#ifndef _WIN32
#include "support/process_group.hpp"
#include "support/spawned_program.hpp"
#endif

namespace tulvik::platform {
namespace {

namespace fs = std::filesystem;
using tulvik::testing::TempDir;

// The product's grace of a stopped child.
const Millis kGrace = Timing().child_stop_grace;

std::unique_ptr<Child> start_ok(const Command& command) {
  auto child = Child::start(command);
  EXPECT_TRUE(child.ok()) << child.error();
  return std::move(*child);
}

ProcessOutput run_to_end(const Command& command) {
  auto output = start_ok(command)->wait_with_output();
  EXPECT_TRUE(output.ok()) << output.error();
  return *output;
}

#ifndef _WIN32
Command shell(std::string script) {
  Command command;
  command.program = "/bin/sh";
  command.args = {"-c", std::move(script)};
  command.stdout_mode = OutputMode::Pipe;
  command.stderr_mode = OutputMode::Pipe;
  return command;
}

std::vector<std::string> read_lines(PipeReader& reader) {
  std::vector<std::string> lines;
  for (;;) {
    auto line = reader.read_line();
    EXPECT_TRUE(line.ok()) << line.error();
    if (!line.ok() || !*line) return lines;
    lines.push_back(**line);
  }
}

void write_file(const fs::path& path, std::string_view content, fs::perms perms) {
  std::ofstream(path) << content;
  fs::permissions(path, perms);
}
#endif

// A child that runs until it is ended.
Command sleeper() {
#ifdef _WIN32
  return Command{.program = started_program()->executable.parent_path() / "print_args.exe",
                 .args = {"--sleep"},
                 .stdout_mode = OutputMode::Null};
#else
  return Command{.program = "sleep", .args = {"30"}};
#endif
}

// A program built beside this test.
fs::path beside_this_test(const std::string& name) {
#ifdef _WIN32
  return started_program()->executable.parent_path() / (name + ".exe");
#else
  return started_program()->executable.parent_path() / name;
#endif
}

// A child that starts a grandchild that runs until it is ended. The child's first line of output names
// them: on POSIX "<child> <grandchild>", the child leading their process group; on Windows the
// grandchild.
Command tree() {
#ifdef _WIN32
  return Command{.program = beside_this_test("start_child"),
                 .args = {"wait", beside_this_test("print_args").string(), "--sleep"},
                 .stdout_mode = OutputMode::Pipe};
#else
  return Command{.program = "/bin/sh", .args = {"-c", "sleep 60 & echo $$ $!; wait"}, .stdout_mode = OutputMode::Pipe};
#endif
}

// The test program that starts `tree()` as its child and then ends or waits, by `mode`; its first line
// of output is the child's.
Command program_with_tree(const std::string& mode) {
  Command child = tree();
  Command program{.program = beside_this_test("start_child"), .args = {mode, child.program.string()},
                  .stdout_mode = OutputMode::Pipe};
  program.args.insert(program.args.end(), child.args.begin(), child.args.end());
  return program;
}

// The process ids in `line`.
std::vector<uint32_t> ids_in(const std::string& line) {
  std::vector<uint32_t> ids;
  std::istringstream words(line);
  for (uint32_t id = 0; words >> id;) ids.push_back(id);
  return ids;
}

// The process ids on the first line of `child`'s output.
std::vector<uint32_t> ids_in_first_line(Child& child) {
  auto line = child.take_stdout()->read_line();
  EXPECT_TRUE(line.ok() && *line) << (line.ok() ? "no line" : line.error());
  return ids_in(line.ok() && *line ? **line : "");
}

#ifndef _WIN32
TEST(ChildStart, PassesEachArgumentAsItIsWithoutAShell) {
  Command command;
  command.program = "printf";  // found on PATH
  command.args = {"[%s]", "a b", "", "$HOME", "*", "; echo no", "\"q\""};
  command.stdout_mode = OutputMode::Pipe;
  ProcessOutput output = run_to_end(command);
  EXPECT_EQ(output.stdout_bytes, "[a b][][$HOME][*][; echo no][\"q\"]");
  EXPECT_EQ(output.code, 0);
}

TEST(ChildStart, FailuresCarryTheSystemText) {
  TempDir dir;
  Command missing;
  missing.program = dir / "no-such-program";
  auto started = Child::start(missing);
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error(), "No such file or directory (os error 2)");

  Command folder;
  folder.program = dir.path();
  started = Child::start(folder);
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error(), "Permission denied (os error 13)");

  Command bad_cwd = shell("true");
  bad_cwd.cwd = dir / "missing";
  started = Child::start(bad_cwd);
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error(), "No such file or directory (os error 2)");
}

TEST(ChildStart, WorkingFolderAndEnvironment) {
  TempDir dir;
  ::setenv("TULVIK_PROCESS_TEST_KEPT", "kept", 1);
  ::setenv("TULVIK_PROCESS_TEST_REPLACED", "old", 1);
  Command command = shell("pwd; echo \"$TULVIK_PROCESS_TEST_KEPT $TULVIK_PROCESS_TEST_REPLACED $EXTRA\"");
  command.cwd = dir.path();
  command.env = {{"TULVIK_PROCESS_TEST_REPLACED", "new"}, {"EXTRA", "x=y"}};
  ProcessOutput output = run_to_end(command);
  EXPECT_EQ(output.stdout_bytes, fs::canonical(dir.path()).string() + "\nkept new x=y\n");
}

TEST(ChildStart, StandardInputModesGiveEndOfInput) {
  for (InputMode mode : {InputMode::Null, InputMode::ClosedPipe}) {
    Command command = shell("cat; echo done");
    command.stdin_mode = mode;
    EXPECT_EQ(run_to_end(command).stdout_bytes, "done\n");
  }
}

TEST(ChildStart, NullAndPipedOutputs) {
  Command command = shell("echo out; echo err >&2");
  command.stdout_mode = OutputMode::Null;
  auto child = start_ok(command);
  EXPECT_FALSE(child->take_stdout().has_value());
  auto err = child->take_stderr();
  ASSERT_TRUE(err.has_value());
  EXPECT_FALSE(child->take_stderr().has_value());  // taken once
  EXPECT_EQ(*err->read_to_end(), "err\n");
  EXPECT_EQ(*child->wait(), 0);
}

TEST(PipeReader, SplitsLinesLikeTheTool) {
  // "\r" goes only right before "\n"; a last line without "\n" still counts; empty lines stay.
  auto child = start_ok(shell("printf 'one\\r\\ntwo\\rthree\\n\\n\\r\\nlast\\r'"));
  auto out = child->take_stdout();
  EXPECT_EQ(read_lines(*out), (std::vector<std::string>{"one", "two\rthree", "", "", "last\r"}));
  EXPECT_EQ(*child->wait(), 0);
}

TEST(PipeReader, LinesLongerThanOneRead) {
  auto child = start_ok(shell("head -c 200000 /dev/zero | tr '\\0' x; echo; echo tail"));
  auto out = child->take_stdout();
  auto lines = read_lines(*out);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], std::string(200000, 'x'));
  EXPECT_EQ(lines[1], "tail");
}

TEST(PipeReader, InvalidUtf8IsAReadError) {
  auto child = start_ok(shell("printf 'good\\n\\377bad\\nafter\\n'"));
  auto out = child->take_stdout();
  EXPECT_EQ(**out->read_line(), "good");
  auto bad = out->read_line();
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "stream did not contain valid UTF-8");
}

TEST(ChildWait, ExitCodesAndSignals) {
  EXPECT_EQ(run_to_end(shell("exit 3")).code, 3);
  EXPECT_EQ(run_to_end(shell("exit 255")).code, 255);
  EXPECT_EQ(run_to_end(shell("kill -TERM $$")).code, std::nullopt);
}

TEST(ChildWait, WaitWithOutputDrainsBothStreamsAtOnce) {
  // More than a pipe holds on each stream: reading one after the other would stall the child.
  ProcessOutput output = run_to_end(
      shell("head -c 300000 /dev/zero | tr '\\0' e >&2; head -c 300000 /dev/zero | tr '\\0' o; exit 4"));
  EXPECT_EQ(output.stdout_bytes, std::string(300000, 'o'));
  EXPECT_EQ(output.stderr_bytes, std::string(300000, 'e'));
  EXPECT_EQ(output.code, 4);
}

#endif

TEST(ChildKill, KillFromAnotherThreadEndsAWaitAndNeverReachesAReapedChild) {
  std::shared_ptr<Child> child = start_ok(sleeper());
  std::optional<Result<std::optional<int32_t>>> waited_a, waited_b;
  std::thread a([&] { waited_a = child->wait(); });
  std::thread b([&] { waited_b = child->wait(); });
  EXPECT_TRUE(child->kill(kGrace).ok());
  a.join();
  b.join();
  ASSERT_TRUE(waited_a->ok());
  ASSERT_TRUE(waited_b->ok());
  EXPECT_EQ(**waited_a, std::nullopt);
  EXPECT_EQ(**waited_b, std::nullopt);
  auto again = child->kill(kGrace);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), "can't kill an exited process");
  EXPECT_EQ(*child->wait(), std::nullopt);  // the same answer after the reap
}

// Whether no process is left of what `tree()` started, named by the ids of its first line.
bool tree_gone(const std::vector<uint32_t>& ids) {
#ifdef _WIN32
  return !process_exists(ProcessId(ids.at(0)));
#else
  return tulvik::testing::live_group_members(static_cast<pid_t>(ids.at(0))).empty();
#endif
}

TEST(ChildKill, EndsWhatTheChildStarted) {
  auto child = start_ok(tree());
  std::vector<uint32_t> ids = ids_in_first_line(*child);
  ASSERT_FALSE(ids.empty());
  EXPECT_TRUE(child->kill(kGrace).ok());
  EXPECT_EQ(*child->wait(), std::nullopt);
  EXPECT_TRUE(tulvik::testing::wait_until([&] { return tree_gone(ids); }));
}

// The end through end_this_program stops every child's tree, and a program killed outright takes the
// trees of its children with it.
#ifdef _WIN32
TEST(EndOfProgram, EndsTheTreesOfItsChildren) {
  auto program = start_ok(program_with_tree("end"));
  std::vector<uint32_t> ids = ids_in_first_line(*program);
  ASSERT_FALSE(ids.empty());
  EXPECT_EQ(*program->wait(), 0);
  EXPECT_TRUE(tulvik::testing::wait_until([&] { return tree_gone(ids); }));

  program = start_ok(program_with_tree("wait"));
  ids = ids_in_first_line(*program);
  ASSERT_FALSE(ids.empty());
  HANDLE process = ::OpenProcess(PROCESS_TERMINATE, FALSE, program->id().value());
  ASSERT_NE(process, nullptr);
  EXPECT_TRUE(::TerminateProcess(process, 9));
  ::CloseHandle(process);
  EXPECT_TRUE(program->wait().ok());
  EXPECT_TRUE(tulvik::testing::wait_until([&] { return tree_gone(ids); }));
}
#else
// The program runs without a `Child`, whose keeper would stop the program's whole tree at its end.
TEST(EndOfProgram, EndsTheTreesOfItsChildren) {
  for (bool killed : {false, true}) {
    SCOPED_TRACE(killed ? "killed outright" : "end_this_program");
    Command program = program_with_tree(killed ? "wait" : "end");
    std::vector<std::string> argv = {program.program.string()};
    argv.insert(argv.end(), program.args.begin(), program.args.end());
    tulvik::testing::SpawnedProgram spawned(argv, {}, 1);
    ASSERT_GT(spawned.pid(), 0);
    std::vector<uint32_t> ids = ids_in(spawned.read_line().value_or(""));
    ASSERT_EQ(ids.size(), 2u);
    if (killed) ::kill(spawned.pid(), SIGKILL);
    spawned.wait_for_end();
    EXPECT_EQ(spawned.reap(), killed ? std::nullopt : std::optional<int>(0));
    EXPECT_TRUE(tulvik::testing::wait_until([&] { return tree_gone(ids); }));
    for (pid_t left : tulvik::testing::live_group_members(static_cast<pid_t>(ids.at(0)))) ::kill(left, SIGKILL);
  }
}
#endif

#ifndef _WIN32
TEST(ChildKill, AGroupThatIgnoresTheRequestToEndIsKilledAfterTheGrace) {
  Command command = shell("trap '' TERM; sleep 60 & echo $$; wait");
  auto child = start_ok(command);
  auto out = child->take_stdout();
  ASSERT_TRUE(out->read_line()->has_value());
  EXPECT_TRUE(child->kill(std::chrono::milliseconds(200)).ok());
  EXPECT_EQ(*child->wait(), std::nullopt);
  // Every writer of the pipe, the grandchild too, has ended.
  EXPECT_EQ(*out->read_to_end(), "");
}

TEST(ChildKill, KillOnDropEndsTheProcessAndWhatItStarted) {
  Command command = shell("sleep 30 & echo started; wait");
  command.kill_on_drop = true;
  auto child = start_ok(command);
  auto out = child->take_stdout();
  EXPECT_EQ(**out->read_line(), "started");
  child.reset();
  // The pipe's writers were the killed process and its child: the read ends now instead of after 30 s.
  EXPECT_EQ(*out->read_to_end(), "");
}

// A child is bound to this process, not to the thread that started it, which may be a worker that ends
// while the child runs.
TEST(ChildStart, AChildOutlivesTheThreadThatStartedIt) {
  std::unique_ptr<Child> child;
  std::thread([&child] { child = start_ok(shell("sleep 1; exit 7")); }).join();
  EXPECT_EQ(*child->wait(), 7);
}

TEST(StartDetached, RunsInASessionOfItsOwnWithOnlyTheStandardStreamsAndLeavesNoZombie) {
  TempDir dir;
  // A descriptor of this process that is not closed on exec, such as a held lock.
  int held = ::open((dir / "held").c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(held, 0);
  fs::path report = dir / "report";
  Command command;
  command.program = "/bin/sh";
  command.args = {"-c",
                  "{ cut -d' ' -f6 /proc/$$/stat; [ -e /proc/$$/fd/" + std::to_string(held) +
                      " ] && echo held || echo closed; echo \"$1\"; } > \"$0.tmp\" && mv \"$0.tmp\" \"$0\"",
                  report.string(), "a b"};
  Result<ProcessId> pid = start_detached(command);
  ::close(held);
  ASSERT_TRUE(pid.ok()) << pid.error();
  ASSERT_TRUE(tulvik::testing::wait_until([&] { return fs::exists(report); }));
  // Its session id is its own process id: it leads a session of its own.
  EXPECT_EQ(tulvik::testing::read_text(report), std::to_string(pid->value()) + "\nclosed\na b\n");
  EXPECT_TRUE(tulvik::testing::wait_until([&] { return !fs::exists("/proc/" + std::to_string(pid->value())); }));

  Result<ProcessId> missing = start_detached(Command{.program = dir / "no-such-program"});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
}

// What a finished child left is stopped at the child's end, also a process in a session of its own,
// and its standard output ends with it; the child's exit code stays its own.
TEST(ChildTree, WhatAFinishedChildLeftIsStoppedAtItsEnd) {
  const std::vector<std::string> scripts = {
      "sleep 600 & echo $!; exit 5",
      "setsid sh -c 'echo $$ > \"$0\"; exec sleep 600' \"$0.pid\" & until [ -s \"$0.pid\" ]; do sleep 0.01; done; "
      "cat \"$0.pid\"; exit 5",
      "trap '' TERM; sleep 600 & echo $!; exit 5",  // one that ignores the request to end
  };
  TempDir dir;
  for (const std::string& script : scripts) {
    SCOPED_TRACE(script);
    Command command = shell(script);
    command.args.push_back((dir / "left").string());  // $0
    auto child = start_ok(command);
    auto out = child->take_stdout();
    auto line = out->read_line();
    ASSERT_TRUE(line.ok() && *line);
    const pid_t left = std::stoi(**line);
    EXPECT_EQ(*child->wait(), 5);
    EXPECT_EQ(*out->read_to_end(), "");
    EXPECT_TRUE(tulvik::testing::wait_until([&] { return !tulvik::testing::process_alive(left); }));
    if (tulvik::testing::process_alive(left)) ::kill(left, SIGKILL);
  }
}

// What a program on its own leaves in a session of its own runs on after this program's end. The
// program that ends runs without a `Child`, whose keeper would stop its whole tree.
TEST(StartDetached, WhatItLeavesRunsOnAfterTheProgramsEnd) {
  TempDir dir;
  const fs::path left_file = dir / "left";
  const std::string script =
      "setsid sh -c 'echo $$ > \"$0.tmp\" && mv \"$0.tmp\" \"$0\"; exec sleep 600' '" + left_file.string() + "' &";
  tulvik::testing::SpawnedProgram program({beside_this_test("start_child").string(), "detach", "/bin/sh", "-c", script},
                                          {}, 1);
  ASSERT_GT(program.pid(), 0);
  program.wait_for_end();
  // The program has ended, and with it whatever its end stops.
  EXPECT_EQ(program.reap(), 0);
  ASSERT_TRUE(tulvik::testing::wait_until([&] { return fs::exists(left_file); }));
  const pid_t left = std::stoi(tulvik::testing::read_text(left_file));
  EXPECT_TRUE(tulvik::testing::process_alive(left));
  ::kill(left, SIGKILL);
}

// Many children started at once from several threads keep their exit codes, also while what half of
// them leave ends at the same time.
TEST(ChildWait, ManyChildrenFromManyThreadsKeepTheirExitCodes) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 40;
  std::vector<std::vector<std::optional<int32_t>>> codes(kThreads, std::vector<std::optional<int32_t>>(kPerThread));
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&codes, t] {
      std::vector<std::unique_ptr<Child>> children;
      for (int i = 0; i < kPerThread; ++i) {
        std::string script = (i % 2 == 0 ? "sleep 0.02 & " : "") + std::string("exit ") + std::to_string(i + t);
        children.push_back(
            start_ok(Command{.program = "/bin/sh", .args = {"-c", script}, .stdout_mode = OutputMode::Null}));
      }
      for (int i = 0; i < kPerThread; ++i) {
        auto code = children[static_cast<size_t>(i)]->wait();
        if (code.ok()) codes[static_cast<size_t>(t)][static_cast<size_t>(i)] = *code;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kPerThread; ++i) EXPECT_EQ(codes[static_cast<size_t>(t)][static_cast<size_t>(i)], i + t);
  }
}

TEST(FindExecutable, FirstExecutableFileOnThePath) {
  TempDir dir;
  fs::create_directories(dir / "a" / "tool");  // a folder is not an executable
  fs::create_directories(dir / "b");
  fs::create_directories(dir / "c");
  write_file(dir / "b" / "tool", "#!/bin/sh\n", fs::perms::owner_read | fs::perms::owner_write);
  write_file(dir / "c" / "tool", "#!/bin/sh\n", fs::perms::owner_all);
  std::string path = (dir / "a").string() + ":" + (dir / "b").string() + ":" + (dir / "c").string();
  ::setenv("PATH", path.c_str(), 1);
  EXPECT_EQ(find_executable("tool"), dir / "c" / "tool");
  EXPECT_EQ(find_executable("missing"), std::nullopt);
  EXPECT_EQ(find_executable(""), std::nullopt);
  EXPECT_EQ(find_executable((dir / "c" / "tool").string()), dir / "c" / "tool");
  EXPECT_EQ(find_executable((dir / "b" / "tool").string()), std::nullopt);
}
#endif

#ifdef _WIN32
fs::path print_args() { return started_program()->executable.parent_path() / "print_args.exe"; }

// cmd.exe running `script`; its output lines end with "\r\n".
Command cmd(std::string script) {
  Command command{.program = "cmd.exe", .args = {"/d", "/c", std::move(script)}};
  command.stdout_mode = OutputMode::Pipe;
  command.stderr_mode = OutputMode::Pipe;
  return command;
}

void set_variable(const char* name, const std::string& value) { _putenv_s(name, value.c_str()); }

TEST(ChildStart, ArgumentsArriveExactlyThroughTheWindowsQuotingRules) {
  const std::vector<std::string> args = {
      "plain",      "a b",         "",           "\"q\"",           "in\"side",          "trailing\\",
      "end space\\", "two\\\\",      "\\\\server\\share\\", "back\\\"quote",   "tab\there",     "*",
      "%PATH%",     "a&b|c<d>e^f", "ünïcødé ✓",  "\\",                "\\\"",               " ",
  };
  Command command{.program = print_args(), .args = args, .stdout_mode = OutputMode::Pipe};
  ProcessOutput output = run_to_end(command);
  std::string expected;
  for (const std::string& arg : args) expected += "[" + arg + "]";
  EXPECT_EQ(output.stdout_bytes, expected);
  EXPECT_EQ(output.code, static_cast<int32_t>(args.size()));
}

TEST(ChildStart, PipesEnvironmentAndWorkingFolderWithoutAConsoleWindow) {
  TempDir dir;
  set_variable("TULVIK_PROCESS_TEST_KEPT", "kept");
  set_variable("TULVIK_PROCESS_TEST_REPLACED", "old");
  Command command = cmd("echo %TULVIK_PROCESS_TEST_KEPT% %TULVIK_PROCESS_TEST_REPLACED% %EXTRA%& cd& echo err>&2");
  command.cwd = dir.path();
  // Names of the environment are the same whatever their letter case.
  command.env = {{"tulvik_process_test_replaced", "new"}, {"EXTRA", "x=y"}};
  ProcessOutput output = run_to_end(command);
  EXPECT_EQ(output.stdout_bytes, "kept new x=y\r\n" + dir.path().string() + "\r\n");
  EXPECT_EQ(output.stderr_bytes, "err\r\n");
  EXPECT_EQ(output.code, 0);
  EXPECT_EQ(run_to_end(cmd("exit 3")).code, 3);
}

TEST(ChildStart, FailuresCarryTheSystemText) {
  TempDir dir;
  auto missing = Child::start(Command{.program = dir / "no-such-program.exe"});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), tulvik::testing::system_error_text(ERROR_FILE_NOT_FOUND));
  auto unknown = Child::start(Command{.program = "no-such-program"});
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error(), tulvik::testing::system_error_text(ERROR_FILE_NOT_FOUND));
  auto bad_cwd = Child::start(Command{.program = print_args(), .cwd = dir / "missing"});
  EXPECT_FALSE(bad_cwd.ok());
}

// A handle of this process that is inheritable (as sockets are by default) does not reach a child: it
// inherits its three standard streams only.
TEST(ChildStart, AChildInheritsNoOtherHandle) {
  TempDir dir;
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE held = ::CreateFileW((dir / "held").c_str(), GENERIC_WRITE, 0, &inherit, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                              nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  Command command{.program = print_args(),
                  .args = {"--handle", std::to_string(reinterpret_cast<uintptr_t>(held))},
                  .stdout_mode = OutputMode::Pipe};
  ProcessOutput output = run_to_end(command);
  ::CloseHandle(held);
  EXPECT_EQ(output.stdout_bytes, "none");
}

// A batch file is found by its bare name through PATHEXT and runs through cmd.exe with its arguments.
TEST(ChildStart, RunsABatchFileFoundByName) {
  TempDir dir;
  tulvik::testing::write_text(dir / "tool.cmd", "@echo [%~1] [%~2]\r\n");
  set_variable("PATH", dir.path().string());
  set_variable("PATHEXT", ".COM;.EXE;.BAT;.CMD");
  Command command{.program = "tool", .args = {"a b", "c"}, .stdout_mode = OutputMode::Pipe};
  ProcessOutput output = run_to_end(command);
  EXPECT_EQ(output.stdout_bytes, "[a b] [c]\r\n");
  auto refused = Child::start(Command{.program = "tool", .args = {"100%"}});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "batch file arguments are invalid");
}

TEST(FindExecutable, TriesTheExtensionsOfPathextInTheirOrderInEachFolder) {
  TempDir dir;
  fs::create_directories(dir / "a" / "tool.exe");  // a folder is not an executable
  fs::create_directories(dir / "b");
  fs::create_directories(dir / "c;d");
  for (const char* name : {"b/tool.exe", "b/tool.cmd", "b/other", "c;d/quoted.bat"}) {
    tulvik::testing::write_text(dir / name, "");
  }
  set_variable("PATH", (dir / "a").string() + ";" + (dir / "b").string() + ";\"" + (dir / "c;d").string() + "\"");
  struct Case {
    const char* pathext;
    std::string name;
    std::optional<fs::path> found;
  };
  const Case cases[] = {
      // The extension is appended as PATHEXT spells it; the file system ignores letter case.
      {".EXE;.CMD", "tool", dir / "b" / "tool.EXE"},
      {".CMD;.EXE", "tool", dir / "b" / "tool.CMD"},
      {".cmd", "tool", dir / "b" / "tool.cmd"},
      {".EXE;.CMD", "tool.cmd", dir / "b" / "tool.cmd"},           // an executable extension is kept
      {".EXE;.CMD", "other", std::nullopt},                        // no executable extension
      {".EXE;.BAT", "quoted", dir / "c;d" / "quoted.BAT"},         // a quoted entry with a ";"
      {".EXE", (dir / "b" / "tool").string(), dir / "b" / "tool.EXE"},  // a path is checked as it stands
      {".EXE", "missing", std::nullopt},
  };
  for (const Case& c : cases) {
    set_variable("PATHEXT", c.pathext);
    EXPECT_EQ(find_executable(c.name), c.found) << c.pathext << " " << c.name;
  }
}
#endif

}  // namespace
}  // namespace tulvik::platform
