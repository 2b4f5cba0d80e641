// The command dispatcher: the program's one handler of the commands that the page invokes and the
// access check lets through. Quick commands run at once on the calling (main) thread; the others run as
// detached tasks. Every known command answers its invocation exactly once (but a successful
// `updater_relaunch`, which ends the program); an unknown name is left for the host to reject with
// "Command {} not found".
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "commands/args.hpp"
#include "support/result.hpp"

namespace tulvik {

class Host;

// The page's pending call: answered once with a JSON value or rejected with an error text. Later
// answers are dropped.
class Reply {
 public:
  using Sender = std::function<void(Result<Answer>)>;
  explicit Reply(Sender sender) : sender_(std::move(sender)) {}

  void send(Result<Answer> answer);

 private:
  std::mutex mutex_;
  Sender sender_;
};

struct Invocation {
  std::string command;
  nlohmann::json args;  // the arguments object
  std::shared_ptr<Reply> reply;
};

// A command body: decodes its arguments and does the work.
using CommandBody = Result<Answer> (*)(Host& host, const CommandArgs& args);

// Answers whether the name is a known command. A known command has been answered (quick) or handed to
// its task (task) when this returns.
bool dispatch_command(Host& host, Invocation invocation);

// Whether `name` is one of the program's commands, exactly and case-sensitively: one branch on the
// name's length, at most five comparisons of the whole name, no allocation.
bool is_command_name(std::string_view name);

// Starts a task command: decodes and runs `body` on a task of its own and answers the invocation.
void spawn_command_task(Host& host, CommandBody body, Invocation invocation);

}  // namespace tulvik
