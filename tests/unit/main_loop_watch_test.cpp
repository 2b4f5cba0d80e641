/*
 * Checks that a watch on the GLib main loop disturbs neither its wake-ups nor its sleep. Each test
 * installs the watch, arms it with watch_main_loop and then drives the default main context itself
 * through run_until, whose second thread bounds the wait.
 */
#include "host/gtk/main_loop_watch.hpp"

#include <glib.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace tulvik::gtk {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Answering G_SOURCE_REMOVE makes the source run once. The flag must outlive the source.
gboolean set_flag(gpointer flag) {
  *static_cast<bool*>(flag) = true;
  return G_SOURCE_REMOVE;
}

// Runs the default main context until `done` holds, or until `limit` has passed (then a source from
// another thread wakes it, so that a loop that would sleep too long still ends). Answers the time taken.
template <typename Done>
Clock::duration run_until(Done done, milliseconds limit) {
  Clock::time_point start = Clock::now();
  bool gave_up = false;
  std::mutex mutex;
  std::condition_variable finished;
  bool ran = false;
  std::thread watchdog([&] {
    std::unique_lock lock(mutex);
    // The predicate covers the case that the loop ends before this thread starts to wait: `ran` is
    // then already true, and the missed notification does no harm.
    if (!finished.wait_for(lock, limit, [&] { return ran; })) g_idle_add(set_flag, &gave_up);
  });
  while (!done() && !gave_up) g_main_context_iteration(nullptr, TRUE);
  Clock::duration taken = Clock::now() - start;
  {
    std::lock_guard lock(mutex);
    ran = true;
  }
  finished.notify_one();
  watchdog.join();
  // If the watchdog fired just as `done` came true, its source is still queued and points at the
  // local `gave_up`. It has to run before this function returns.
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  return taken;
}

TEST(MainLoopWatch, AWatchHoldsBackNeitherSourcesFromOtherThreadsNorTimers) {
  install_main_loop_watch();
  watch_main_loop(std::chrono::seconds(5));
  bool posted = false, timer = false;
  std::thread poster([&] {
    std::this_thread::sleep_for(milliseconds(20));
    g_idle_add(set_flag, &posted);
  });
  g_timeout_add(50, set_flag, &timer);
  Clock::duration taken = run_until([&] { return posted && timer; }, milliseconds(2500));
  poster.join();
  EXPECT_TRUE(posted);
  EXPECT_TRUE(timer);
  // Well below the watch's five seconds, so a loop that slept until the watch was due would fail
  // here.
  EXPECT_LT(taken, std::chrono::seconds(2));
}

TEST(MainLoopWatch, AfterAWatchTheLoopSleepsUntilItsTimerIsDue) {
  install_main_loop_watch();
  bool timer = false;
  g_timeout_add(150, set_flag, &timer);
  watch_main_loop(std::chrono::milliseconds(40));
  Clock::duration taken = run_until([&] { return timer; }, milliseconds(3000));
  EXPECT_TRUE(timer);
  // The 40 ms watch ends first and must not bring the 150 ms timer forward.
  EXPECT_GE(taken, milliseconds(150));
  EXPECT_LT(taken, milliseconds(2500));
}

}  // namespace
}  // namespace tulvik::gtk
