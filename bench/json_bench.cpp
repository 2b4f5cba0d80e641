// Strict JSON reading of typical command arguments: the text parsed with duplicate-key detection, and
// a record (the stored session) read from the parsed arguments the way its command reads it.
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "host/command_args.hpp"
#include "features/account/auth.hpp"
#include "support/json_record.hpp"

namespace tulvik::bench {

using nlohmann::json;
namespace {

// A journal note of about 4 KiB: headings, lists, Japanese text and escapes.
std::string note_markdown() {
  std::string text = "# 2026-12-14\n\n";
  for (int i = 0; i < 40; ++i) {
    // dump() escapes both quotes, the tab and the newline, so each item gives the parser four
    // escapes to undo, while the Japanese text stays as plain UTF-8.
    text += fmt::format("- [ ] item {}: 今日のメモ \"quoted\" and a tab\there\n", i);
  }
  return text;
}

std::string write_local_note_args() {
  return json{{"path", "2026/12/14.md"}, {"content", note_markdown()}}.dump();
}

std::string store_session_args() {
  // Filler gives the token its length: 37 + 600 + 1 + 43 = 681 characters.
  std::string jwt = "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9." + std::string(600, 'a') + "." + std::string(43, 'b');
  return json{{"session",
               {{"access_token", jwt},
                {"refresh_token", "v1.MkRhZGQ0YjUtNjM2Ny00ZGQ1LWI0ZGYtY2E2NmYxNGQ"},
                {"expires_at", 1797206400},
                {"user_id", "0b6f1c2e-4d8a-4e1f-9a3b-7c5d2e8f1a60"},
                {"email", "someone@example.com"}}}}
      .dump();
}

// Covers shapes the other texts lack: a null and an array. The two folders become an array because
// nlohmann reads a braced list as an object only when every element is a pair starting with a
// string.
std::string claude_stream_start_args() {
  return json{{"opts",
               {{"requestId", "req-7f3a9c"},
                {"prompt", "Summarise the notes of this week and list the open tasks."},
                {"appendSystemPrompt", "Answer in Japanese."},
                {"resumeSessionId", nullptr},
                {"additionalDirs", {"/home/user/AI_Projects", "/home/user/Tulvik"}},
                {"model", "sonnet"}}}}
      .dump();
}

void parse_args(benchmark::State& state, std::string text) {
  // Checked once before the loop, so that a failing parse is reported as an error instead of being
  // timed.
  if (!parse_json(text).ok()) {
    state.SkipWithError("the arguments did not parse");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(parse_json(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// The text is built before parse_args enters its loop, so building it is not measured.
BENCHMARK_CAPTURE(parse_args, write_local_note, write_local_note_args());
BENCHMARK_CAPTURE(parse_args, store_session, store_session_args());
BENCHMARK_CAPTURE(parse_args, claude_stream_start, claude_stream_start_args());

// Parses once, outside the loop, so only reading the record is timed. The result is dereferenced
// unchecked, which relies on store_session_args giving text that parses; the store_session case
// above checks the same text.
void BM_ReadSessionArgument(benchmark::State& state) {
  const json args = *parse_json(store_session_args());
  const CommandArgs command_args("store_session", args);
  for (auto _ : state) {
    benchmark::DoNotOptimize(command_args.record<StoredSession>("session", session_from_value));
  }
}
BENCHMARK(BM_ReadSessionArgument);

}  // namespace
}  // namespace tulvik::bench
