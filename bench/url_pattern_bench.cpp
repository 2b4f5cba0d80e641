// The remote-origin pattern of the capability: built once per remote entry at start-up, then tested
// against the URL of the calling page at every check.
#include <string>

#include <benchmark/benchmark.h>

#include "access/access_authority.hpp"
#include "service_page.hpp"

namespace tulvik::bench {
namespace {

void BM_BuildRemoteOriginPattern(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(access::remote_origin_pattern());
}
BENCHMARK(BM_BuildRemoteOriginPattern)->Unit(benchmark::kMicrosecond);

// `matches`: whether the pattern matches the URL.
void test_page_url(benchmark::State& state, std::string url, bool matches) {
  const access::RemoteOriginPattern remote = *access::remote_origin_pattern();
  if (remote.pattern->test(url) != matches) {
    state.SkipWithError("the URL was matched wrongly");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(remote.pattern->test(url));
}

BENCHMARK_CAPTURE(test_page_url, start_page, service_page("/?source=desktop"), true);
BENCHMARK_CAPTURE(test_page_url, deep_page, service_page("/notes/2026/12/14?tab=diary&view=split#entry-3"), true);
BENCHMARK_CAPTURE(test_page_url, encoded_path, service_page("/%E6%97%A5%E8%A8%98/%E3%83%A1%E3%83%A2"), true);
BENCHMARK_CAPTURE(test_page_url, other_host, std::string("https://example.com/notes?x=1"), false);
BENCHMARK_CAPTURE(test_page_url, look_alike_host, service_page(".evil.example/"), false);

}  // namespace
}  // namespace tulvik::bench
