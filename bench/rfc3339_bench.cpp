// RFC 3339 times as the sync passes use them: the local last-write time formatted for the page, the
// web service's `last_modified` and `updated_at` parsed for comparison.
#include <chrono>
#include <string>

#include <benchmark/benchmark.h>

#include "support/rfc3339.hpp"

namespace tulvik::bench {
namespace {

void format_time(benchmark::State& state, UtcTime time) {
  for (auto _ : state) benchmark::DoNotOptimize(format_rfc3339(time));
}

constexpr UtcTime kTime = UtcTime(std::chrono::seconds(1797206400));

BENCHMARK_CAPTURE(format_time, whole_seconds, kTime);
BENCHMARK_CAPTURE(format_time, nanoseconds, kTime + std::chrono::nanoseconds(123456789));

void parse_time(benchmark::State& state, std::string text) {
  if (!parse_rfc3339(text).ok()) {
    state.SkipWithError("the time did not parse");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(parse_rfc3339(text));
}

BENCHMARK_CAPTURE(parse_time, utc_z, std::string("2026-12-14T08:30:00Z"));
BENCHMARK_CAPTURE(parse_time, offset_and_fraction, std::string("2026-12-14T17:30:00.123456+09:00"));

}  // namespace
}  // namespace tulvik::bench
