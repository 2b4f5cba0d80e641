// Percent-encoding of a note's remote path (the journal sync's download and upload URLs) and of a
// query value (the Supabase key in the Realtime address).
#include <string>

#include <benchmark/benchmark.h>

#include "support/percent.hpp"

namespace tulvik::bench {
namespace {

void encode_path(benchmark::State& state, std::string path) {
  for (auto _ : state) benchmark::DoNotOptimize(percent_encode_path(path));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * path.size()));
}

BENCHMARK_CAPTURE(encode_path, ascii, std::string("u1/2026/12/14.md"));
BENCHMARK_CAPTURE(encode_path, blanks_and_japanese, std::string("u1/日記 2026/12 月/メモ a b.md"));

void BM_EncodeQueryValue(benchmark::State& state) {
  const std::string value = "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9." + std::string(120, 'k') + "." + std::string(43, 's');
  for (auto _ : state) benchmark::DoNotOptimize(percent_encode(value));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * value.size()));
}
BENCHMARK(BM_EncodeQueryValue);

}  // namespace
}  // namespace tulvik::bench
