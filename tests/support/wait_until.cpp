/*
 * Polls a condition against a monotonic clock, testing it before the time, so even a zero deadline
 * gets one check.
 */
#include "support/wait_until.hpp"

#include <thread>

namespace tulvik::testing {

bool wait_until(const std::function<bool()>& condition, std::chrono::seconds deadline) {
  auto end = std::chrono::steady_clock::now() + deadline;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return true;
}

}  // namespace tulvik::testing
