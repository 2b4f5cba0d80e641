#include "platform/runtime.hpp"

#include <chrono>
#include <future>
#include <latch>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/wait_until.hpp"

namespace tulvik {
namespace {

// Runs a pooled task and waits for its end; answers the thread it ran on.
std::thread::id run_and_wait(const std::string& name) {
  auto ran = std::make_shared<std::promise<std::thread::id>>();
  std::future<std::thread::id> done = ran->get_future();
  run_task(name, [ran] { ran->set_value(std::this_thread::get_id()); });
  return done.get();
}

TEST(Runtime, PooledTasksReuseAWaitingWorker) {
  std::thread::id first = run_and_wait("pool-reuse");
  size_t threads = started_threads();
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(testing::wait_until([] { return idle_workers() == 1; }));
    EXPECT_EQ(run_and_wait("pool-reuse"), first);
  }
  EXPECT_EQ(started_threads(), threads);
  EXPECT_EQ(started_tasks()["pool-reuse"], 51u);
}

// A worker that finished a task watches a moment for the next before it sleeps. Tasks that come at
// once, during the watch, as it ends and after it must each run.
TEST(Runtime, TasksSubmittedAroundAWorkersWatchAllRun) {
  for (int i = 0; i < 1000; ++i) {
    std::this_thread::sleep_for(std::chrono::microseconds(i % 40 * 40));  // 0 to 1.56 ms
    auto ran = std::make_shared<std::promise<void>>();
    std::future<void> done = ran->get_future();
    run_task("pool-watch", [ran] { ran->set_value(); });
    ASSERT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "task " << i;
  }
}

// Tasks that block until every one of them has started would never end if any waited for a free
// worker.
TEST(Runtime, ABlockedTaskHoldsBackNoOther) {
  constexpr int kTasks = 12;
  std::latch all_started(kTasks);
  auto threads = std::make_shared<std::vector<std::promise<std::thread::id>>>(kTasks);
  for (int i = 0; i < kTasks; ++i) {
    run_task("pool-block", [&all_started, threads, i] {
      all_started.arrive_and_wait();
      (*threads)[i].set_value(std::this_thread::get_id());
    });
  }
  std::set<std::thread::id> distinct;
  for (auto& ran : *threads) distinct.insert(ran.get_future().get());
  EXPECT_EQ(distinct.size(), static_cast<size_t>(kTasks));
}

// With every worker busy on tasks that wait for it, a run of calls at once is left to its caller.
}  // namespace
}  // namespace tulvik
