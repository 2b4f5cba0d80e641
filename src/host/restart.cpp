/*
 * Passes this process's id to its replacement in an environment variable, which the replacement
 * reads back to know whose end to wait for.
 */
#include "host/restart.hpp"

#include <charconv>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "platform/files.hpp"
#include "platform/process.hpp"

namespace tulvik {

namespace {

constexpr const char* kReplacesPid = "TULVIK_REPLACES_PID";

}  // namespace

Result<void> start_replacement(const std::filesystem::path& program, const std::vector<std::string>& args) {
  platform::Command command{.program = program,
                            .args = args,
                            .env = {{kReplacesPid, std::to_string(platform::current_process_id())}}};
  Result<platform::ProcessId> started = platform::start_detached(command);
  if (!started) return fail(fmt::format("cannot start {}: {}", program.string(), started.error()));
  return {};
}

void wait_for_replaced_instance() {
  const char* value = std::getenv(kReplacesPid);
  if (value == nullptr) return;
  // Copied first, because `unsetenv` may invalidate the text that `getenv` points to.
  std::string digits(value);
  unsetenv(kReplacesPid);
  uint32_t pid = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
  // The whole value must be a nonzero number that fits 32 bits: `12x` stops short of the end and
  // 4294967296 is out of range, so neither waits.
  if (error == std::errc() && end == digits.data() + digits.size() && pid > 0) {
    platform::wait_for_process_end(platform::ProcessId(pid));
  }
}

}  // namespace tulvik
