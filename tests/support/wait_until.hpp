// Waiting in tests for something that another thread does, without timed assertions: the deadline is
// only a guard against a hung test.
#pragma once

#include <chrono>
#include <functional>

namespace tulvik::testing {

// Checks `condition` every few milliseconds until it holds or `deadline` passes; answers its last value.
bool wait_until(const std::function<bool()>& condition,
                std::chrono::seconds deadline = std::chrono::seconds(30));

}  // namespace tulvik::testing
