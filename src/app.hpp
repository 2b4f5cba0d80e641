// The start-up routine and the setup hook.
//
// `run` sets up file logging, fills the host's application builder (the host services in their order,
// the application state, the window-event callback, the setup hook, the command handler), builds the
// application context on a thread of its own, builds the application and runs its event loop on the
// main thread. It never returns: the process ends from inside the event loop.
//
// `setup_app` runs once when the event loop starts: it writes the process-id file first, then starts
// the program's background work.
#pragma once

namespace tulvik {

class Host;

[[noreturn]] void run();

void setup_app(Host& host);

}  // namespace tulvik
