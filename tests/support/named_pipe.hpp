// Named pipes for tests of code that must never wait on one (POSIX only).
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>

namespace tulvik::testing {

// Makes a named pipe at `path`; aborts the test program when it cannot.
void make_named_pipe(const std::filesystem::path& path);

// Runs `call` on a thread of its own and answers whether it ended by itself before `deadline`, a guard
// against a hung test. When it did not, the pipe `pipe` is opened for writing and closed until the call
// ends, so that a call waiting to open or read it goes on, and false is answered.
bool ends_without_a_writer(const std::filesystem::path& pipe, const std::function<void()>& call,
                           std::chrono::seconds deadline = std::chrono::seconds(30));

}  // namespace tulvik::testing
