// The messages between a page and the host, as the page bridge carries them (the page's side is
// resources/host-scripts/core.js):
// - a call, read from the page: the JSON text of an object {"callback": integer, "cmd": text,
//   "args": object}, where an absent or null "args" stands for {};
// - its answer, written back: the JSON text "[callback,ok,value]", the value being the answer, or the
//   error text when ok is false;
// - an event, written back as a script that hands the event's name and payload to the page's core
//   interface (window.__TULVIK_INTERNALS__.event), and does nothing on a page without it.
// What the host writes stays valid JSON and JavaScript whatever text it holds: bytes that are not
// UTF-8 become U+FFFD.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "host/command_args.hpp"
#include "support/result.hpp"

namespace tulvik {

// A call's command and its arguments object.
struct PageRequest {
  std::string command;
  nlohmann::json args;
};

// A call that names its callback, the number its answer is sent under. The request fails, with the
// error that answers the call, when "cmd" is not a text ("invalid invoke message: `cmd` must be a
// string") or "args" is not an object ("invalid invoke message: `args` must be an object").
struct PageCall {
  nlohmann::json callback;
  Result<PageRequest> request;
};

// None when `message` is not a JSON object with an integer "callback": nothing can answer it.
std::optional<PageCall> read_page_call(std::string_view message);

std::string answer_message(const nlohmann::json& callback, const Result<Answer>& answer);

std::string event_script(std::string_view event, const nlohmann::ordered_json& payload);

}  // namespace tulvik
