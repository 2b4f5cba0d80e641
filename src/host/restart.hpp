// Restarting the program: a new instance runs the program file at its path as it is then (after an
// update, the new version's), and this process ends.
//
// Only one instance runs per user: a new instance that found this one still ending would hand its
// launch over to it and end too. So the new instance is started with TULVIK_REPLACES_PID naming this
// process, and `wait_for_replaced_instance`, early in its start, waits until this process has ended
// before it claims the single instance.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "support/result.hpp"

namespace tulvik {

// Starts `program` with `args` as the instance that replaces this one, on its own (see
// platform::start_detached): standard input the null device, standard output and error this process's.
// Answers once it runs; this process must then end. Fails with "cannot start {program}: {system text}".
Result<void> start_replacement(const std::filesystem::path& program, const std::vector<std::string>& args);

// In an instance started by `start_replacement`: waits until the instance it replaces has ended. The
// variable is removed from the environment first, so that nothing started later inherits it. Does
// nothing in any other process.
void wait_for_replaced_instance();

}  // namespace tulvik
