// A TCP reachability check.
#pragma once

#include <chrono>
#include <cstdint>

namespace tulvik::platform {

// Whether a TCP connection to 127.0.0.1:`port` is established within `timeout`. The connection is
// closed again at once. Refused, unreachable and slow all answer false.
bool loopback_port_accepts(uint16_t port, std::chrono::milliseconds timeout);

}  // namespace tulvik::platform
