/*
 * Runs the source tree's scripts/release through bash with both output streams piped, waits for
 * its end and returns the exit code and the texts.
 */
#include "support/release_script.hpp"

#include "platform/process.hpp"

namespace tulvik::testing {

ReleaseRun run_release_script(const std::vector<std::string>& args,
                              std::vector<std::pair<std::string, std::string>> env) {
  platform::Command command{.program = "bash",
                            .args = {TULVIK_SOURCE_DIR "/scripts/release"},
                            .env = std::move(env),
                            .stdout_mode = platform::OutputMode::Pipe,
                            .stderr_mode = platform::OutputMode::Pipe};
  command.args.insert(command.args.end(), args.begin(), args.end());
  auto child = platform::Child::start(command);
  // A failed start or wait comes back as a run without an exit code, its error text in `err`, so
  // callers need no separate error path.
  if (!child) return {std::nullopt, "", child.error()};
  auto output = (*child)->wait_with_output();
  if (!output) return {std::nullopt, "", output.error()};
  return {output->code, output->stdout_bytes, output->stderr_bytes};
}

}  // namespace tulvik::testing
