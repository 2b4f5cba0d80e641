// Command-name matching of the dispatcher: every name the page may invoke, and names it does not
// know. The counter "allocations" (per match) must be 0.
#include <array>
#include <span>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>

#include "allocation_count.hpp"
#include "app/dispatch.hpp"

namespace tulvik::bench {
namespace {

// The name of every command, from the dispatcher's table.
std::vector<std::string_view> command_names() {
  std::vector<std::string_view> names;
  for (const CommandRow& row : command_table()) names.push_back(row.name);
  return names;
}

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
    if ((find_command(name) != nullptr) != known) {
      state.SkipWithError("a name was matched wrongly");
      return;
    }
  }
  AllocationMeter meter;
  for (auto _ : state) {
    for (std::string_view name : names) {
      benchmark::DoNotOptimize(name);
      benchmark::DoNotOptimize(find_command(name));
    }
  }
  meter.report(state, names.size());
}

void BM_MatchCommandNames(benchmark::State& state) { match_names(state, command_names(), true); }
void BM_MatchUnknownNames(benchmark::State& state) { match_names(state, kUnknownNames, false); }

BENCHMARK(BM_MatchCommandNames);
BENCHMARK(BM_MatchUnknownNames);

}  // namespace
}  // namespace tulvik::bench
