// The log sink. Every log line is "[tag] text" on standard error; each call writes one whole line
// (text plus "\n") with a single write, so lines from different threads and processes never mix.
// A line that cannot be written (no standard error, full disk) is dropped.
#pragma once

#include <string_view>

#include <fmt/format.h>

namespace tulvik {

void log_line(std::string_view line);

// Writes `bytes` to standard error with a single write where the system allows it (a short write is
// continued); bytes that cannot be written are dropped. The one way the program writes to standard error.
void write_standard_error(std::string_view bytes);

template <class... Args>
void logf(fmt::format_string<Args...> format, Args&&... args) {
  log_line(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace tulvik
