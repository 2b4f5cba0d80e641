// Waiting in tests for something that another thread does, without timed assertions: the deadline is
// only a guard against a hung test.
#pragma once

#include <chrono>
#include <functional>

namespace tulvik::testing {

// Checks `condition` every 100 ms until it holds (true) or `deadline` passes (false).
bool wait_until(const std::function<bool()>& condition,
                std::chrono::seconds deadline = std::chrono::seconds(60));

}  // namespace tulvik::testing
