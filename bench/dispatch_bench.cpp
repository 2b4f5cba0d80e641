// Command-name matching of the dispatcher: every name the page may invoke, and names it does not
// know. The counter "allocations" (per match) must be 0.
#include <array>
#include <span>
#include <string_view>

#include <benchmark/benchmark.h>

#include "allocation_count.hpp"
#include "app/dispatch.hpp"

namespace tulvik::bench {
namespace {

constexpr std::array<std::string_view, 32> kCommandNames = {
    "bridge_stop",         "get_session",          "sync_status",           "claude_spawn",
    "bridge_start",        "trigger_sync",         "voice_status",          "claude_status",
    "bridge_status",       "store_session",        "clear_session",         "claude_install",
    "updater_status",      "read_local_note",      "local_notes_dir",       "write_local_note",
    "list_local_notes",    "shared_sync_root",     "chat_window_open",      "updater_relaunch",
    "open_external_url",   "embody_get_status",    "embody_set_status",     "updater_check_now",
    "claude_stream_start", "claude_stream_abort",  "bridge_update_token",   "shared_sync_trigger",
    "voice_stop_recording", "voice_start_recording", "embody_check_installed", "voice_cancel_recording",
};

// Names of every kind the matcher must refuse: a length no command has, lengths that hold several
// commands (the worst case: every comparison fails), case and blank differences, too long, empty.
constexpr std::array<std::string_view, 8> kUnknownNames = {
    "",
    "abcdefghijklmnopqr",
    "write_local_notes",
    "list_local_notez",
    "Get_session",
    "get_session ",
    "voice_cancel_recording_x",
    "plugin:fs|read_text_file",
};

void match_names(benchmark::State& state, std::span<const std::string_view> names, bool known) {
  for (std::string_view name : names) {
    if (is_command_name(name) != known) {
      state.SkipWithError("a name was matched wrongly");
      return;
    }
  }
  AllocationMeter meter;
  for (auto _ : state) {
    for (std::string_view name : names) {
      benchmark::DoNotOptimize(name);
      benchmark::DoNotOptimize(is_command_name(name));
    }
  }
  meter.report(state, names.size());
}

void BM_MatchCommandNames(benchmark::State& state) { match_names(state, kCommandNames, true); }
void BM_MatchUnknownNames(benchmark::State& state) { match_names(state, kUnknownNames, false); }

BENCHMARK(BM_MatchCommandNames);
BENCHMARK(BM_MatchUnknownNames);

}  // namespace
}  // namespace tulvik::bench
