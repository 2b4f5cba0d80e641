// The command dispatcher: the program's one handler of the commands that the page invokes and the
// access check lets through, and its table, the one list of the program's own commands. Quick commands
// run at once on the calling (main) thread; the others run as tasks on the runtime's worker pool. Every
// known command answers its invocation exactly once (but a successful `updater_relaunch`, which ends the
// program); an unknown name is left for the host to reject with "Command {} not found".
#pragma once

#include <span>
#include <string_view>

#include "host/command_args.hpp"
#include "host/invocation.hpp"
#include "support/result.hpp"

namespace tulvik {

class Host;
struct AppState;

// A command body: decodes its arguments and does the work.
using CommandBody = Result<Answer> (*)(Host& host, AppState& state, const CommandArgs& args);

// Where a command runs: at once on the calling thread, or as a task on the worker pool.
enum class Runs { Quick, Task };

struct CommandRow {
  std::string_view name;
  Runs runs;
  CommandBody body;
};

// The program's 32 commands, in the order in which the dispatcher compares them: by the length of the
// name, then in the table's order within a length. The program's own permission manifest
// (access/permission_catalogue.cpp) guards exactly these names.
std::span<const CommandRow> command_table();

// The row of the command `name`, matched exactly and case-sensitively, or null: one branch on the
// name's length, at most five comparisons of the whole name, no allocation.
const CommandRow* find_command(std::string_view name);

// Answers whether the name is a known command. A known command has been answered (quick) or handed to
// its task (task) when this returns.
bool dispatch_command(Host& host, AppState& state, Invocation invocation);

// Starts a task command: decodes and runs `body` as a pooled task and answers the invocation.
void spawn_command_task(Host& host, AppState& state, CommandBody body, Invocation invocation);

}  // namespace tulvik
