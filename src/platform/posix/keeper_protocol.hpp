// What the program and a child's keeper (keeper_main.cpp) agree on. The program starts the keeper with
//
//   tulvik-keeper GRACE_MS PROGRAM ARGV0 ARGS...
//
// where GRACE_MS is the stop grace used when nobody names one (the end of the leader, a stop signal,
// the program's end), PROGRAM the resolved file to run as the leader and ARGV0 ARGS... its argv; the
// keeper's environment is the leader's. It gets two descriptors besides its standard streams, which
// become the leader's: the socket to the program and the write end of the start report.
//
// On the socket, the keeper writes the leader's process id and, once the leader has ended, its wait
// status, each an int32_t in this machine's order; the end of the stream means that the keeper has
// ended. The program writes stop requests, each the grace in milliseconds as an int64_t.
//
// On the report pipe, a failure to start the leader (or the keeper itself) comes as an errno value
// (int); the pipe's end without one means the leader runs its program.
#pragma once

#include <csignal>
#include <cstdint>

namespace tulvik::platform::keeper {

inline constexpr int kSocketFd = 3;
inline constexpr int kReportFd = 4;

// The keeper's parent-death signal: the program has gone.
inline constexpr int kProgramGoneSignal = SIGHUP;

using Grace = int64_t;  // milliseconds, in a stop request
using Message = int32_t;  // the leader's id, then its wait status

}  // namespace tulvik::platform::keeper
