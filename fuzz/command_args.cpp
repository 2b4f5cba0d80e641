// The page's arguments of the commands that run on the calling thread, and the argument records of the
// other page commands: the input is the JSON text of an arguments object, read by the JSON library as
// the page bridge reads a call; every command's arguments are then decoded from it. Invariants: an
// argument error is valid UTF-8 (it goes back to the page as a JSON string), and a decoded session reads
// back from the form in which it is stored.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "host/command_args.hpp"
#include "features/account/auth.hpp"
#include "features/bridge/bridge.hpp"
#include "features/claude/claude.hpp"
#include "features/embody/embody.hpp"
#include "fuzz_support.hpp"
#include "support/text.hpp"

namespace {

using tulvik::CommandArgs;

struct TextArgument {
  std::string_view command;
  std::string_view key;
};

constexpr TextArgument kTextArguments[] = {
    {"read_local_note", "path"},          {"write_local_note", "path"},
    {"write_local_note", "content"},      {"embody_check_installed", "embody"},
    {"bridge_update_token", "accessToken"}, {"claude_spawn", "prompt"},
    {"claude_stream_abort", "requestId"}, {"open_external_url", "url"},
};

template <class T>
void check_error(const tulvik::Result<T>& decoded) {
  if (decoded) return;
  tulvik::fuzz::check(tulvik::is_valid_utf8(decoded.error()), "an argument error is UTF-8", decoded.error());
}

void check_session(const CommandArgs& args) {
  auto session = args.record<tulvik::StoredSession>("session", tulvik::session_from_value);
  check_error(session);
  if (!session) return;
  nlohmann::json stored(tulvik::session_to_value(*session));
  auto again = tulvik::session_from_value(stored);
  tulvik::fuzz::check(again.ok(), "a stored session reads back", stored.dump());
  tulvik::fuzz::check(tulvik::session_to_value(*again) == tulvik::session_to_value(*session),
                      "a stored session reads back unchanged", stored.dump());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  nlohmann::json value = nlohmann::json::parse(tulvik::fuzz::as_text(data, size), nullptr, false);
  if (value.is_discarded()) return 0;
  for (const TextArgument& argument : kTextArguments) {
    check_error(CommandArgs(argument.command, value).text(argument.key));
  }
  check_session(CommandArgs("store_session", value));
  check_error(CommandArgs("bridge_start", value)
                  .record<tulvik::BridgeStartOpts>("opts", tulvik::decode_bridge_start_opts));
  check_error(CommandArgs("claude_stream_start", value)
                  .record<tulvik::ClaudeStreamOpts>("opts", tulvik::decode_claude_stream_opts));
  check_error(CommandArgs("embody_set_status", value)
                  .record<tulvik::EmbodyPatch>("patch", tulvik::embody_patch_from_value));
  return 0;
}
