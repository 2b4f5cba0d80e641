// RFC 3339 times. Written always in UTC with the offset "+00:00" (never "Z"), the seconds followed by a
// fraction only when it is not zero, in 3, 6 or 9 digits: the fewest that show every non-zero digit.
// Read with any offset ("Z", "z", "+09:00", "-05:30"), "T", "t" or a blank between date and time, and
// any number of fraction digits (digits past nanoseconds are dropped).
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "support/result.hpp"

namespace tulvik {

using UtcTime = std::chrono::sys_time<std::chrono::nanoseconds>;

std::string format_rfc3339(UtcTime time);

// Fails with a short description of what is wrong: "premature end of input", "input contains invalid
// characters", "input is out of range" (for example 30 February), "trailing input".
Result<UtcTime> parse_rfc3339(std::string_view text);

// The current UTC time with nanoseconds.
UtcTime utc_now();

}  // namespace tulvik
