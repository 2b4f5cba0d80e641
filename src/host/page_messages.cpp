/*
 * Turns a page's text into calls, and answers and events into text. A call with a usable callback
 * but a bad command or arguments is still returned, carrying the error to send under that
 * callback. Callbacks, values and event names are written through `js_literal`, so a quote inside
 * them cannot end the surrounding text early.
 */
#include "host/page_messages.hpp"

#include <fmt/format.h>

namespace tulvik {
using nlohmann::json;

namespace {

// JSON text that is also JavaScript source.
template <class Json>
std::string js_literal(const Json& value) {
  // The -1 keeps the text on one line, and `replace` stops `dump` from throwing on invalid UTF-8.
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

std::optional<PageCall> read_page_call(std::string_view message) {
  json call = json::parse(message, nullptr, false);
  // Parsing without exceptions yields a discarded value for malformed text, which is no object and
  // ends here too.
  if (!call.is_object()) return std::nullopt;
  auto callback = call.find("callback");
  if (callback == call.end() || !callback->is_number_integer()) return std::nullopt;

  auto cmd = call.find("cmd");
  if (cmd == call.end() || !cmd->is_string()) {
    return PageCall{*callback, fail("invalid invoke message: `cmd` must be a string")};
  }
  // Moved out, not copied: the router refuses deep arguments, and a copy would recurse through them first.
  auto given = call.find("args");
  json args = given == call.end() || given->is_null() ? json::object() : std::move(*given);
  if (!args.is_object()) return PageCall{*callback, fail("invalid invoke message: `args` must be an object")};
  return PageCall{*callback, PageRequest{cmd->get<std::string>(), std::move(args)}};
}

std::string answer_message(const json& callback, const Result<Answer>& answer) {
  // An error text is escaped like an answer: callback 7 failing with `no` gives [7,false,"no"].
  std::string value = answer ? js_literal(*answer) : js_literal(Answer(answer.error()));
  return fmt::format("[{},{},{}]", js_literal(callback), answer ? "true" : "false", value);
}

std::string event_script(std::string_view event, const nlohmann::ordered_json& payload) {
  return fmt::format("window.__TULVIK_INTERNALS__ && window.__TULVIK_INTERNALS__.event({}, {});",
                     js_literal(json(std::string(event))), js_literal(payload));
}

}  // namespace tulvik
