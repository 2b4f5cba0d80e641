// The main loop's watch for what comes next. Before the main thread sleeps in the loop's poll, it
// first looks, without sleeping, for as long as a watch asks: an answer that a worker hands back at
// once, or the page's next call, is then taken up without waking a sleeping thread. Waking one costs a
// page call's round trip more than the call's own work does, most of all where idle processors sleep
// deeply, as in a virtual machine. A watch ends early when the loop has a timer due; while none is
// asked for, the loop sleeps as before.
//
// Main thread only: the watch is of the default main context, which the main thread runs.
#pragma once

#include <chrono>

namespace tulvik::gtk {

// Installs the watch in the default main context's poll. Once, before the loop runs.
void install_main_loop_watch();

// The loop looks for `length` from now before it sleeps (or longer, when an earlier watch asked so).
void watch_main_loop(std::chrono::microseconds length);

}  // namespace tulvik::gtk
