#include "host/gtk/main_loop_watch.hpp"

#include <glib.h>

#include <algorithm>
#include <thread>

namespace tulvik::gtk {

namespace {

using Clock = std::chrono::steady_clock;

Clock::time_point watch_until;  // main thread only, as the default context's poll runs there

// The default context's poll. While a watch lasts, and the loop's own time-out has not run out, it
// looks at the descriptors without sleeping, yielding the processor between looks; then it sleeps for
// what is left of the time-out, as the loop asked.
gint poll_after_watch(GPollFD* fds, guint count, gint timeout_ms) {
  Clock::time_point start = Clock::now();
  if (timeout_ms == 0 || start >= watch_until) return g_poll(fds, count, timeout_ms);
  Clock::time_point until = watch_until;
  if (timeout_ms > 0) until = std::min(until, start + std::chrono::milliseconds(timeout_ms));
  do {
    gint ready = g_poll(fds, count, 0);
    if (ready != 0) return ready;
    std::this_thread::yield();
  } while (Clock::now() < until);
  if (timeout_ms > 0) {
    auto watched = std::chrono::ceil<std::chrono::milliseconds>(Clock::now() - start);
    timeout_ms = std::max<gint>(0, timeout_ms - static_cast<gint>(watched.count()));
  }
  return g_poll(fds, count, timeout_ms);
}

}  // namespace

void install_main_loop_watch() { g_main_context_set_poll_func(nullptr, poll_after_watch); }

void watch_main_loop(std::chrono::microseconds length) {
  watch_until = std::max(watch_until, Clock::now() + length);
}

}  // namespace tulvik::gtk
