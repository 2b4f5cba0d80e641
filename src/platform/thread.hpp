// Threads as the system knows them: their names and the size of their stacks.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "support/result.hpp"

namespace tulvik::platform {

// Names the calling thread `name` for debuggers and system tools. The system keeps at most the first
// 15 bytes.
void name_this_thread(const std::string& name);

// Runs `fn` on a new thread whose stack holds `stack_bytes`, and waits for it to end. Fails with the
// system's text when the thread cannot be created; `fn` has then not run.
Result<void> run_on_thread_with_stack(size_t stack_bytes, const std::function<void()>& fn);

}  // namespace tulvik::platform
