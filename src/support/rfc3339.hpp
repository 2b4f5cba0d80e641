// RFC 3339 times. Written always in UTC with the offset "+00:00" (never "Z"), the seconds followed by a
// fraction only when it is not zero, in 3, 6 or 9 digits: the fewest that show every non-zero digit.
// Read with any offset ("Z", "z", "+09:00", "-05:30"), "T", "t" or a blank between date and time, and
// any number of fraction digits (digits past nanoseconds are dropped). Every year from 0000 to 9999 is
// read and written exactly.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "support/result.hpp"

namespace tulvik {

// A count of nanoseconds in 64 bits spans only the years 1678 to 2261, so UTC times count them in a
// 128-bit integer. UtcTime is a chrono time point like any other: it compares with, and takes and
// gives, the standard durations and time points.
__extension__ typedef __int128 UtcNanosCount;
using UtcNanoseconds = std::chrono::duration<UtcNanosCount, std::nano>;
using UtcTime = std::chrono::sys_time<UtcNanoseconds>;

std::string format_rfc3339(UtcTime time);

// Fails with a short description of what is wrong: "premature end of input", "input contains invalid
// characters", "input is out of range" (for example 30 February, or an instant that its offset moves
// out of the years 0000 to 9999), "trailing input".
Result<UtcTime> parse_rfc3339(std::string_view text);

// The current UTC time with nanoseconds.
UtcTime utc_now();

}  // namespace tulvik
