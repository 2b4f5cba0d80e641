// The access check over every key of the resolved table, from the origins a call comes from, and the
// start-up work that builds the table (a glob per entry, a URL pattern per remote entry).
#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include "allocation_count.hpp"
#include "access/access_authority.hpp"
#include "access/access.hpp"
#include "service_page.hpp"

namespace tulvik::bench {
namespace {

const access::AccessAuthority& authority() {
  static const access::AccessAuthority built = std::move(*access::build_access_authority());
  return built;
}

std::vector<std::string> table_keys() {
  std::vector<std::string> keys;
  for (const auto& [key, entries] : authority().allowed) keys.push_back(key);
  return keys;
}

// `allowed`: whether the origin may invoke every key (else none).
void check_every_key(benchmark::State& state, CallOrigin origin, bool allowed) {
  const std::vector<std::string> keys = table_keys();
  for (const std::string& key : keys) {
    if (access::check_access(authority(), key, origin).ok() != allowed) {
      state.SkipWithError("a key was checked wrongly");
      return;
    }
  }
  AllocationMeter meter;
  for (auto _ : state) {
    for (const std::string& key : keys) benchmark::DoNotOptimize(access::check_access(authority(), key, origin));
  }
  meter.report(state, keys.size());
}

BENCHMARK_CAPTURE(check_every_key, start_page,
                  CallOrigin{.window_label = "main", .url = service_page("/?source=desktop")}, true);
BENCHMARK_CAPTURE(check_every_key, own_content, CallOrigin{.window_label = "main", .local = true}, true);
BENCHMARK_CAPTURE(check_every_key, foreign_page, CallOrigin{.window_label = "main", .url = "https://example.com/"},
                  false);
BENCHMARK_CAPTURE(check_every_key, chat_window,
                  CallOrigin{.window_label = "chat", .url = service_page("/?source=desktop")}, false);

void BM_BuildAccessAuthority(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(access::build_access_authority());
}
BENCHMARK(BM_BuildAccessAuthority)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tulvik::bench
