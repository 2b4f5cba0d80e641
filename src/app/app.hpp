// The start-up routine and the setup hook.
//
// `run` sets up file logging, fills the host's application builder (the window-event callback, the setup
// hook and the command handler, each given the program's state), builds the
// application context on a thread of its own, builds the application and runs its event loop on the
// main thread. It never returns: the process ends from inside the event loop. A second launch, made
// while the program runs, ends inside the build instead, once it has handed its arguments to the running
// instance (`handle_second_instance`, second_launch.hpp); it writes its own start banner all the same.
//
// `setup_app` runs once when the event loop starts, in this order: it writes the process-id file, builds
// the tray icon with its menu, shows the main window when no tray host is there to show the icon (and
// from then on whenever the last one goes away), installs the deep-link handler, and starts the
// background tasks (the journal sync loop, the shared-project sync and one update check, each after its
// first delay from the timing of the host's settings). A failure of the tray stops it there and is its
// answer; nothing after it has happened.
#pragma once

#include <string>
#include <vector>

#include "support/result.hpp"

namespace tulvik {

class Host;
struct AppState;

// `args`: the process's argument list, the program path first.
[[noreturn]] void run(std::vector<std::string> args);

Result<void> setup_app(Host& host, AppState& state);

}  // namespace tulvik
