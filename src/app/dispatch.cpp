/*
 * Finds a command by name in a fixed table and runs its handler, either at once or as a task. A
 * second table, computed at compile time from the first, maps a name's length to its rows, so a
 * lookup compares only names of the right length. On both paths the handler's result goes out
 * through the invocation's own reply.
 */
#include "app/dispatch.hpp"

#include <array>

#include "features/account/auth.hpp"
#include "features/bridge/bridge.hpp"
#include "features/chat/chat.hpp"
#include "features/claude/claude.hpp"
#include "features/embody/embody.hpp"
#include "features/external/external.hpp"
#include "features/shared_sync/shared_sync.hpp"
#include "features/journal/journal_sync.hpp"
#include "features/voice/voice.hpp"
#include "host/host.hpp"
#include "features/journal/local_notes.hpp"
#include "platform/runtime.hpp"
#include "features/updater/updater_commands.hpp"

namespace tulvik {

namespace {

// The commands in matching order: by length of the name, then in this order within a length.
constexpr std::array<CommandRow, 32> kCommands{{
    {"bridge_stop", Runs::Task, bridge_stop},
    {"get_session", Runs::Quick, get_session},
    {"sync_status", Runs::Quick, sync_status},
    {"claude_spawn", Runs::Task, claude_spawn},
    {"bridge_start", Runs::Task, bridge_start},
    {"trigger_sync", Runs::Task, trigger_sync},
    {"voice_status", Runs::Task, voice_status},
    {"claude_status", Runs::Task, claude_status},
    {"bridge_status", Runs::Task, bridge_status},
    {"store_session", Runs::Quick, store_session},
    {"clear_session", Runs::Quick, clear_session},
    {"claude_install", Runs::Task, claude_install},
    {"updater_status", Runs::Task, updater_status},
    {"read_local_note", Runs::Quick, read_local_note},
    {"local_notes_dir", Runs::Quick, local_notes_dir},
    {"write_local_note", Runs::Quick, write_local_note},
    {"list_local_notes", Runs::Quick, list_local_notes},
    {"shared_sync_root", Runs::Quick, shared_sync_root},
    {"chat_window_open", Runs::Task, chat_window_open},
    {"updater_relaunch", Runs::Quick, updater_relaunch},
    {"open_external_url", Runs::Task, open_external_url},
    {"embody_get_status", Runs::Task, embody_get_status},
    {"embody_set_status", Runs::Task, embody_set_status},
    {"updater_check_now", Runs::Task, updater_check_now},
    {"claude_stream_start", Runs::Task, claude_stream_start},
    {"claude_stream_abort", Runs::Task, claude_stream_abort},
    {"bridge_update_token", Runs::Task, bridge_update_token},
    {"shared_sync_trigger", Runs::Task, shared_sync_trigger},
    {"voice_stop_recording", Runs::Task, voice_stop_recording},
    {"voice_start_recording", Runs::Task, voice_start_recording},
    {"embody_check_installed", Runs::Quick, embody_check_installed},
    {"voice_cancel_recording", Runs::Task, voice_cancel_recording},
}};

// The length of the longest names, such as "embody_check_installed". A longer name in the table
// would index past kByLength while it is being computed, which stops the build, so raise this
// together with such a name.
constexpr size_t kMaxNameLength = 22;

// Half open: `end` is one past the last row, and equal ends mean that no command has this length.
struct Range {
  size_t begin = 0;
  size_t end = 0;
};

// For each name length, the rows that have it.
constexpr std::array<Range, kMaxNameLength + 1> kByLength = [] {
  std::array<Range, kMaxNameLength + 1> ranges{};
  for (size_t i = 0; i < kCommands.size(); ++i) {
    Range& r = ranges[kCommands[i].name.size()];
    // An empty range marks the first row of a length. Rows 0 to 2 have 11 letters and give {0, 3};
    // rows 3 to 6 have 12 and give {3, 7}. A row out of order would only widen its range, since
    // find_command still compares names.
    if (r.begin == r.end) r.begin = i;
    r.end = i + 1;
  }
  return ranges;
}();

}  // namespace

std::span<const CommandRow> command_table() { return kCommands; }

const CommandRow* find_command(std::string_view name) {
  // The name comes from the call and can have any length; 22 is the last valid index, so 23 has to
  // be turned away here.
  if (name.size() > kMaxNameLength) return nullptr;
  const Range& range = kByLength[name.size()];
  for (size_t i = range.begin; i < range.end; ++i) {
    if (kCommands[i].name == name) return &kCommands[i];
  }
  return nullptr;
}

// Host and state are captured by reference and have to outlive the task. The invocation is moved
// into the closure, which keeps the arguments and the reply alive until the body has answered.
void spawn_command_task(Host& host, AppState& state, CommandBody body, Invocation invocation) {
  // Copied before the next line, where the closure takes the invocation away.
  std::string name = invocation.command;
  run_task(std::move(name), [&host, &state, body, invocation = std::move(invocation)] {
    CommandArgs args(invocation.command, invocation.args);
    invocation.reply->send(body(host, state, args));
  });
}

// True means that the reply has been sent or now belongs to a task; false leaves it unused for the
// caller to answer.
bool dispatch_command(Host& host, AppState& state, Invocation invocation) {
  const CommandRow* row = find_command(invocation.command);
  if (row == nullptr) return false;
  if (row->runs == Runs::Task) {
    spawn_command_task(host, state, row->body, std::move(invocation));
    return true;
  }
  CommandArgs args(invocation.command, invocation.args);
  // A quick command runs on the calling thread and holds it until the body returns.
  invocation.reply->send(row->body(host, state, args));
  return true;
}

}  // namespace tulvik
