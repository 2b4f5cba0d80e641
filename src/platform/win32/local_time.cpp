/*
 * Breaks a time into local calendar fields through Windows' localtime_s, which takes the
 * destination first.
 */
#include "platform/local_time.hpp"

namespace tulvik::platform {

std::tm local_calendar_time(std::time_t seconds) {
  std::tm tm{};
  ::localtime_s(&tm, &seconds);
  return tm;
}

}  // namespace tulvik::platform
