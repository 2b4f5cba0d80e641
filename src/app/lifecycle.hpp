// Keeping the program in the tray and tidying up on the way out.
//
// - handle_window_event: a close of the window "main" hides it instead; the first such close of the
//   process shows the notification "Tulvik はトレイで動作中です". While no tray host is there to show
//   the tray icon, nothing could bring a hidden window back: the close then ends the program as the
//   tray's quit does (exit code 0, with the exit steps). Other windows close normally.
// - handle_run_event: on exit-requested and again on exit, asks the background sync tasks to stop
//   (AppState's `background`), removes the process-id file and kills the chat relay if one runs, with
//   what it started (given the settings' `child_stop_grace`). The second run finds nothing left and
//   logs nothing. The program's end then stops every other child (platform::end_this_program).
// - The process-id file "<local data>/tulvik/menubar.pid" holds this process's id in decimal digits and
//   nothing else; setup writes it first (write_pid_file), the exit steps remove it.
// All of these run on the main thread; none of their failures stops anything, they are only logged.
#pragma once

#include <filesystem>
#include <optional>

#include "host/events.hpp"

namespace tulvik {

class Host;
struct AppState;

void handle_window_event(Host& host, WindowEvent& event);
void handle_run_event(Host& host, AppState& state, RunEvent event);

// The process-id file's path, or none when the local application-data folder cannot be resolved.
std::optional<std::filesystem::path> menubar_pid_path();

// Writes the process-id file, logging the outcome under "[menubar-pid]".
void write_pid_file();

}  // namespace tulvik
