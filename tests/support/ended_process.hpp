// A process id that no process has: that of a child that ran to its end and was reaped. POSIX hands an id
// out again only after a full round of its id space, long after a test is over; on Windows the ended
// process is held so that its id is not handed out again while the test runs.
#pragma once

#include <sys/types.h>

namespace tulvik::testing {

pid_t ended_process_id();

}  // namespace tulvik::testing
