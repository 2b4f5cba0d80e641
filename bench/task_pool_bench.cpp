// Task commands through the dispatcher: `updater_status` called 1,000 times in flight, then answered.
// The counter "threads" is how many threads the runtime started per 1,000 calls once the first round
// has warmed the worker pool.
#include <atomic>
#include <future>
#include <memory>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "app/dispatch.hpp"
#include "support/fake_host.hpp"
#include "platform/runtime.hpp"

namespace tulvik::bench {
namespace {

// Dispatches `calls` task calls at once and waits for every answer.
bool call_in_flight(testing::FakeHost& host, int calls) {
  auto answered = std::make_shared<std::atomic<int>>(0);
  auto all = std::make_shared<std::promise<void>>();
  std::future<void> done = all->get_future();
  for (int i = 0; i < calls; ++i) {
    Invocation invocation{"updater_status", nlohmann::json::object(),
                          std::make_shared<Reply>([answered, all, calls](Result<Answer>) {
                            if (answered->fetch_add(1) + 1 == calls) all->set_value();
                          })};
    if (!dispatch_command(host, host.state, std::move(invocation))) return false;
  }
  done.wait();
  return true;
}

void BM_TaskCallsInFlight(benchmark::State& state) {
  constexpr int kCalls = 1000;
  testing::FakeHost host;
  if (!call_in_flight(host, kCalls)) {
    state.SkipWithError("updater_status is not a command");
    return;
  }
  size_t threads = started_threads();
  for (auto _ : state) call_in_flight(host, kCalls);
  state.counters["threads"] = benchmark::Counter(static_cast<double>(started_threads() - threads) /
                                                 static_cast<double>(state.iterations()));
  state.SetItemsProcessed(state.iterations() * kCalls);
}

BENCHMARK(BM_TaskCallsInFlight)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace tulvik::bench
