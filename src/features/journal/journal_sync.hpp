// The journal sync: keeps the journal folder (local_notes.hpp) in step with the web service's notes.
//
// One pass asks for the list of notes, downloads every listed note that is missing locally or newer on
// the web service, then uploads every local Markdown file that the list lacks. A local edit of a listed
// note is never sent, and nothing is ever deleted on either side. A failed download or upload is one
// untagged log line ("download failed for {path}: {error}", "upload failed for {path}: {error}") and
// does not fail the pass; a failure before the list is known does.
//
// Nothing the user saves meanwhile is lost: a download replaces a note only while it is the note that
// the pass looked at when it decided (platform/replace.hpp); a note saved after that look is kept, and
// the download waits for a later pass (or, saved in the very moment of the replacement, the saved
// bytes stay beside the note as "{stem}.conflict-{unix seconds}.md"). An upload whose file changed
// while it was read and sent is sent again in the same pass.
//
// Status: `sync_state` is set to running when a pass starts and to idle or to the error's text when it
// ends; `last_sync` is set to the end time of each successful pass, after `sync_state` (each part is
// locked on its own; only `sync_status` holds both, `sync_state` first). Passes started by the page and
// by the loop are not serialised: the pass that ends last decides the state.
#pragma once

#include <filesystem>
#include <functional>
#include <stop_token>

#include "host/command_args.hpp"
#include "support/result.hpp"
#include "support/timing.hpp"

namespace tulvik {

class Host;
struct AppState;

// Where tests change the journal while a pass runs: `replacing` is called with each downloaded note's
// path just before the pass puts it in place, `read` with each uploaded file's path once it has been
// read for its upload and before it is sent.
struct NotesSyncHooks {
  std::function<void(const std::filesystem::path&)> replacing;
  std::function<void(const std::filesystem::path&)> read;
};

// One pass. Errors (web-service errors): "no auth session", "io: home dir not found", "io: " with the
// system's text when the journal folder cannot be made, the refresh's errors, "http: " with the
// client's text (no response or an unreadable list), "http: /api/notes/list returned {status}".
Result<void> run_notes_sync(Host& host, AppState& state, const NotesSyncHooks& hooks = {});

// Command task: one pass with its status steps. Answers null, or the pass's error text.
Result<Answer> trigger_sync(Host& host, AppState& state, const CommandArgs& args);

// Quick command: {"status": "idle" | "running" | "error: {text}", "last_sync": RFC 3339 text or null}.
Result<Answer> sync_status(Host& host, AppState& state, const CommandArgs& args);

// Background task for the setup step: waits `timing.notes_sync_first`, then runs passes with their
// status steps, `timing.notes_sync_interval` after the end of each, until a stop is requested on
// `stop`. A stop ends a wait at once; a pass under way runs to its end first. Logs nothing of its own.
// `timing` is the caller's copy of the host's, taken before the task starts, so that the loop reads the
// host only after a wait that no stop ended.
void notes_sync_loop(Host& host, AppState& state, const Timing& timing, std::stop_token stop);

}  // namespace tulvik
