// The start-up routine: file logging first, then the application state and the host, which runs the
// event loop on the main thread until the program ends.
#pragma once

namespace tulvik {

[[noreturn]] void run();

}  // namespace tulvik
