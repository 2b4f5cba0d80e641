// What starting a child costs until its first line of output is read: `Child::start` of a shell script
// that prints one line, and a streamed Claude Code run through the dispatcher (`claude_stream_start` up
// to the run's first line event) with the same script as the tool. Each iteration also waits for the
// child's end (and the run's "-done"), outside the measured time.
#include <chrono>
#include <cstdlib>
#include <string>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "platform/process.hpp"
#include "support/fake_host.hpp"
#include "support/file_helpers.hpp"
#include "support/temp_dir.hpp"

namespace tulvik::bench {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A stand-in tool that prints one line and ends.
fs::path one_line_tool(const testing::TempDir& dir) {
  fs::path tool = dir / "tool";
  testing::write_text(tool, "#!/bin/sh\necho '{\"type\":\"system\"}'\n");
  fs::permissions(tool, fs::perms::owner_all);
  return tool;
}

void BM_ChildStartToFirstLine(benchmark::State& state) {
  testing::TempDir dir;
  platform::Command command{.program = one_line_tool(dir), .stdout_mode = platform::OutputMode::Pipe};
  for (auto _ : state) {
    auto start = Clock::now();
    auto child = platform::Child::start(command);
    if (!child) {
      state.SkipWithError(child.error().c_str());
      return;
    }
    auto line = (*child)->take_stdout()->read_line();
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    if (!line || !*line) {
      state.SkipWithError("no line");
      return;
    }
    (void)(*child)->wait();
  }
}
BENCHMARK(BM_ChildStartToFirstLine)->Unit(benchmark::kMicrosecond)->UseManualTime();

void BM_ClaudeStreamStartToFirstLine(benchmark::State& state) {
  testing::TempDir dir;
  ::setenv("TULVIK_CLAUDE_PATH", one_line_tool(dir).c_str(), 1);
  testing::FakeHost host;
  const nlohmann::json args = {{"opts", {{"requestId", "bench"}, {"prompt", "hi"}}}};
  size_t runs = 0;
  for (auto _ : state) {
    ++runs;
    auto start = Clock::now();
    auto answer = host.invoke("claude_stream_start", args)->wait();
    bool line = answer && *answer && host.wait_for_events("claude-stream-bench", runs);
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    if (!line || !host.wait_for_events("claude-stream-bench-done", runs)) {
      state.SkipWithError("no line or no \"-done\"");
      return;
    }
  }
}
BENCHMARK(BM_ClaudeStreamStartToFirstLine)->Unit(benchmark::kMicrosecond)->UseManualTime();

}  // namespace
}  // namespace tulvik::bench
