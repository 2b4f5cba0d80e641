// Remote job runs: Claude Code run on this machine for a job that arrived on the bridge topic, its
// stream-JSON output turned into chunks sent back as broadcasts on the job's reply topic:
//   {"event":"broadcast","payload":{"event":"chunk","payload":<chunk>,"type":"broadcast"},
//    "ref":null,"topic":<reply topic>}
// Chunks: {"type":"delta","text"}, {"type":"tool","name"}, {"type":"tool-result"}, and exactly one
// final chunk per run: {"type":"done","result","session_id"} after exit code 0, else
// {"type":"error","message"} with "Claude Code not installed on this Mac", "spawn claude: {}",
// "claude stdout missing", "wait: {}" or "claude exit {code}: {first 300 characters of stderr}".
// Consecutive deltas are merged and sent at most once per delta tick (the settings' `job_delta_tick`),
// and before any other chunk. A chunk that cannot be written is lost silently; nothing but the program's
// end stops a run before its end.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "features/bridge/bridge_realtime.hpp"
#include "platform/process.hpp"
#include "support/result.hpp"
#include "support/timing.hpp"

namespace tulvik {

// The command that runs `job` with the tool at `claude`: the streamed run's leading arguments, the
// model, system-prompt extension and resumed session when not empty, the tool policy, and, under the
// home folder, "AI_Projects" as working folder and "Tulvik" as added folder when they exist (each
// logged: "[bridge-rt] cwd={}", "[bridge-rt] --add-dir={}"). Without a home folder neither is used.
platform::Command remote_job_command(const std::filesystem::path& claude, const RemoteJob& job,
                                     const std::optional<std::filesystem::path>& home);

// A task: runs `job` and sends its chunks on `reply_topic` through `sink`, merged deltas once per
// `delta_tick`.
void run_remote_job(RemoteJob job, std::string reply_topic, RealtimeSink sink, Millis delta_tick);

// Writes `chunk` as a chunk broadcast on `reply_topic`.
Result<void> send_job_chunk(const RealtimeSink& sink, const std::string& reply_topic,
                            const nlohmann::json& chunk);

}  // namespace tulvik
