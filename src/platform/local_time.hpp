// The local calendar time, in the time zone that the system is set to.
#pragma once

#include <ctime>

namespace tulvik::platform {

// The local calendar date and time of `seconds` since the epoch. Safe to call from any thread.
std::tm local_calendar_time(std::time_t seconds);

}  // namespace tulvik::platform
