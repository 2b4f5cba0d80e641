// The instance that replaces this one: how it is started, and how it waits for this one to end.
#include "host/restart.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "platform/process.hpp"
#include "support/file_helpers.hpp"
#include "support/process_group.hpp"
#include "support/temp_dir.hpp"
#include "support/timing.hpp"
#include "support/wait_until.hpp"

namespace tulvik {
namespace {

namespace fs = std::filesystem;

// start_replacement sets this variable for the program it starts, and wait_for_replaced_instance
// reads it back.
constexpr const char* kReplacesPid = "TULVIK_REPLACES_PID";

TEST(StartReplacement, StartsTheProgramWithItsArgumentsAndNamesThisProcessToIt) {
  testing::TempDir dir;
  fs::path program = dir / "program";
  // The script writes to a temporary name and renames it at the end, so once program.out exists it
  // is complete; the wait below checks only for existence.
  testing::write_text(program,
                      "#!/bin/sh\n{ echo \"$TULVIK_REPLACES_PID\"; printf '%s\\n' \"$@\"; } > \"$0.tmp\" && "
                      "mv \"$0.tmp\" \"$0.out\"\n");
  fs::permissions(program, fs::perms::owner_all);
  ASSERT_TRUE(start_replacement(program, {"--hidden", "a b"}));
  ASSERT_TRUE(testing::wait_until([&] { return fs::exists(dir / "program.out"); }));
  EXPECT_EQ(testing::read_text(dir / "program.out"), std::to_string(getpid()) + "\n--hidden\na b\n");

  // Without an execute bit the start itself fails, and the error must come back to the caller with
  // the path and the system's reason.
  fs::permissions(program, fs::perms::owner_read);
  Result<void> refused = start_replacement(program, {});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "cannot start " + program.string() + ": Permission denied (os error 13)");
}

TEST(WaitForReplacedInstance, WaitsUntilTheNamedProcessHasEndedAndPassesTheNameOnToNobody) {
  auto started = platform::Child::start(platform::Command{.program = "sleep", .args = {"30"}});
  ASSERT_TRUE(started) << started.error();
  std::unique_ptr<platform::Child> replaced = std::move(*started);
  pid_t pid = replaced->id().value();
  setenv(kReplacesPid, std::to_string(pid).c_str(), 1);
  // Written by the thread and read only after join, so it needs no lock.
  std::optional<bool> ended_on_return;
  std::thread replacement([&] {
    wait_for_replaced_instance();
    ended_on_return = !testing::process_alive(pid);
  });
  // The thread may already be waiting or may not have begun when the signal goes out; either way
  // the process must be gone once the wait returns. A wait that came back early would store false.
  ASSERT_TRUE(replaced->kill(Timing().child_stop_grace));
  replacement.join();
  EXPECT_EQ(ended_on_return, true);
  EXPECT_EQ(std::getenv(kReplacesPid), nullptr);
  EXPECT_EQ(*replaced->wait(), std::nullopt);  // ended by the signal

  // Without the variable, or with one that names no process, it returns at once.
  wait_for_replaced_instance();
  // The variable is set anew in each round because the call removes it even when the value is
  // unusable.
  for (const char* value : {"", "not a pid", "-1"}) {
    setenv(kReplacesPid, value, 1);
    wait_for_replaced_instance();
    EXPECT_EQ(std::getenv(kReplacesPid), nullptr) << value;
  }
}

}  // namespace
}  // namespace tulvik
