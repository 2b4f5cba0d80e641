// The command dispatcher: the program's one handler of the commands that the page invokes and the
// access check lets through. Quick commands run at once on the calling (main) thread; the others run as
// tasks on the runtime's worker pool. Every known command answers its invocation exactly once (but a successful
// `updater_relaunch`, which ends the program); an unknown name is left for the host to reject with
// "Command {} not found".
#pragma once

#include <string_view>

#include "host/command_args.hpp"
#include "host/invocation.hpp"
#include "support/result.hpp"

namespace tulvik {

class Host;
struct AppState;

// A command body: decodes its arguments and does the work.
using CommandBody = Result<Answer> (*)(Host& host, AppState& state, const CommandArgs& args);

// Answers whether the name is a known command. A known command has been answered (quick) or handed to
// its task (task) when this returns.
bool dispatch_command(Host& host, AppState& state, Invocation invocation);

// Whether `name` is one of the program's commands, exactly and case-sensitively: one branch on the
// name's length, at most five comparisons of the whole name, no allocation.
bool is_command_name(std::string_view name);

// Starts a task command: decodes and runs `body` as a pooled task and answers the invocation.
void spawn_command_task(Host& host, AppState& state, CommandBody body, Invocation invocation);

}  // namespace tulvik
