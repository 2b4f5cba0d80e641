// A page's call as the host hands it to the program: the command, its arguments and the reply that
// answers the page exactly once; the host services that the program's router answers through; and the
// handler that the program installs for every call.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "host/command_args.hpp"
#include "host/events.hpp"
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

// What the host itself answers of the host services that the program uses.
class HostServices {
 public:
  virtual ~HostServices() = default;

  // The page of window `window_label` registered handler `handler` for `event` ({event, handler}), or
  // dropped it ({event, eventId}). The page keeps the handlers; the host may use these to know who
  // listens. Answered with null unless they fail.
  virtual Result<void> listen(std::string_view window_label, std::string_view event, int64_t handler) = 0;
  virtual Result<void> unlisten(std::string_view window_label, std::string_view event, int64_t handler) = 0;

  // The deep-link URLs the program was started with: an array of texts, or null when there are none.
  virtual nlohmann::json deep_link_current() = 0;
};

// Handles one call of a page, on the main thread, with the calling window's label and page origin
// (never anything the page's message claims); answers through the invocation's reply.
using InvokeHandler = std::function<void(Host&, HostServices&, const CallOrigin&, Invocation)>;

}  // namespace tulvik
