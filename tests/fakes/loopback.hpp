// Helpers for test servers on 127.0.0.1 that are reached by port: the address of a port, a port that
// is free, and the wait for a server that was started elsewhere to accept connections.
#pragma once

#include <netinet/in.h>

namespace tulvik::testing {

// The socket address 127.0.0.1 `port` (0: any free port, for bind).
sockaddr_in loopback_address(int port);

// A port on 127.0.0.1 that was free a moment ago, for a server that cannot be handed a bound socket.
int free_port();

// Waits up to 10 s for a server to accept connections on 127.0.0.1 `port`; false when none did.
bool wait_for_listener(int port);

}  // namespace tulvik::testing
