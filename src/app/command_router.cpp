/*
 * Checks a page's call and routes it to a host service or to the program's own command table.
 * handle_invocation tests the nesting first and the access second, and a failed test sends its
 * error and ends the call. Keys with the plugin prefix go through run_service_command, whose
 * helpers return their errors instead of sending them, so that branch has a single send. Other
 * keys go to dispatch_command, which takes over the reply.
 */
#include "app/command_router.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "host/command_args.hpp"
#include "access/access.hpp"
#include "app/dispatch.hpp"
#include "host/host.hpp"
#include "support/json_record.hpp"

namespace tulvik {

namespace {

constexpr std::string_view kPluginPrefix = "plugin:";

// The services the host registers: its core groups and the twelve services the program starts with.
constexpr std::array<std::string_view, 21> kServices = {
    "app",    "event",           "image", "menu",   "path", "resources",    "tray",   "webview",
    "window", "single-instance", "shell", "dialog", "fs",   "notification", "opener", "store",
    "http",   "os",              "deep-link", "updater", "process"};

Error command_not_found(std::string_view command) { return fail(fmt::format("Command {} not found", command)); }

// The kind is checked before the conversion because `get` would throw on a string and silently cut
// the fraction off a floating-point number.
Result<int64_t> handler_id(const CommandArgs& args, std::string_view key) {
  return args.record<int64_t>(key, [](const nlohmann::json& v) -> Result<int64_t> {
    auto checked = check_kind(v, FieldKind::Int64);
    if (!checked) return checked.take_error();
    return v.get<int64_t>();
  });
}

// "plugin:event|listen" and "plugin:event|unlisten".
Result<Answer> listener_change(HostServices& services, std::string_view window_label,
                                       const CommandArgs& args, bool listen) {
  Result<std::string> event = args.text("event");
  if (!event) return event.take_error();
  Result<int64_t> id = handler_id(args, listen ? "handler" : "eventId");
  if (!id) return id.take_error();
  Result<void> done =
      listen ? services.listen(window_label, *event, *id) : services.unlisten(window_label, *event, *id);
  if (!done) return done.take_error();
  return Answer();
}

// "plugin:event|emit": {event, payload}, a missing payload being null.
Result<Answer> emit(Host& host, const CommandArgs& args, const nlohmann::json& raw_args) {
  Result<std::string> event = args.text("event");
  if (!event) return event.take_error();
  nlohmann::json payload = raw_args.value("payload", nlohmann::json(nullptr));  // an object: `event` was read
  Result<void> sent = host.emit(*event, payload);
  if (!sent) return sent.take_error();
  return Answer();
}

Result<Answer> run_service_command(Host& host, HostServices& services, std::string_view window_label,
                                           std::string_view service, std::string_view command,
                                           const nlohmann::json& raw_args) {
  // The service is tested before the command, so the two errors stay distinct: service "foo"
  // answers "plugin foo not found", while `arch` of "os" passes this test and ends at "Command
  // arch not found".
  if (std::find(kServices.begin(), kServices.end(), service) == kServices.end()) {
    return fail(fmt::format("plugin {} not found", service));
  }
  CommandArgs args(command, raw_args);
  if (service == "event" && (command == "listen" || command == "unlisten")) {
    return listener_change(services, window_label, args, command == "listen");
  }
  if (service == "event" && command == "emit") return emit(host, args, raw_args);
  if (service == "deep-link" && command == "get_current") return Answer(services.deep_link_current());
  return command_not_found(command);
}

}  // namespace

void handle_invocation(const access::AccessAuthority& authority, Host& host, AppState& state,
                       HostServices& services,
                       const CallOrigin& origin, Invocation invocation) {
  // Handlers copy and compare arguments, which recurses once per level of nesting.
  Result<void> readable = check_nesting(invocation.args);
  if (!readable) {
    invocation.reply->send(readable.take_error());
    return;
  }
  // The check sees the whole key, prefix included, which is the form command_key produces.
  Result<void> allowed = access::check_access(authority, invocation.command, origin);
  if (!allowed) {
    invocation.reply->send(allowed.take_error());
    return;
  }
  // A view into the invocation's own string, valid only until the invocation is moved; the plugin
  // branch therefore passes its parts on and never moves it.
  std::string_view key = invocation.command;
  if (key.starts_with(kPluginPrefix)) {
    std::string_view rest = key.substr(kPluginPrefix.size());
    size_t bar = rest.find('|');
    std::string_view service = rest.substr(0, bar);
    // "plugin:event|listen" has its bar at 5 of the rest and splits into "event" and "listen".
    // Without a bar the whole rest is the service and the command is empty; that case needs its
    // own test because npos + 1 wraps to 0 and would return the whole rest as the command.
    std::string_view command = bar == std::string_view::npos ? std::string_view() : rest.substr(bar + 1);
    invocation.reply->send(run_service_command(host, services, origin.window_label, service, command, invocation.args));
    return;
  }
  std::shared_ptr<Reply> reply = invocation.reply;
  std::string name = invocation.command;
  // A false answer means that the reply was not used, so the error is sent here through the copy
  // taken before the move.
  if (!dispatch_command(host, state, std::move(invocation))) reply->send(command_not_found(name));
}

}  // namespace tulvik
