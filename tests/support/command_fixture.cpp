/*
 * Sends commands through the fake host and waits for their results, with two wrappers that report
 * the unwanted outcome as a non-fatal test failure.
 */
#include "support/command_fixture.hpp"

namespace tulvik::testing {

Result<nlohmann::json> CommandTest::invoke(const std::string& command, nlohmann::json args) {
  auto answer = host.invoke(command, std::move(args))->wait();
  // An empty wait becomes an ordinary error, so callers handle one kind of failure.
  if (!answer) return fail("no answer from " + command);
  return std::move(*answer);
}

nlohmann::json CommandTest::answer(const std::string& command, nlohmann::json args) {
  auto result = invoke(command, std::move(args));
  EXPECT_TRUE(result) << command << ": " << result.error();
  return result ? std::move(*result) : nlohmann::json("failed");
}

std::string CommandTest::error(const std::string& command, nlohmann::json args) {
  // Dumped first, because the move below takes the arguments away.
  std::string shown = args.dump();
  auto result = invoke(command, std::move(args));
  EXPECT_FALSE(result) << command << " " << shown;
  return result ? std::string() : result.error();
}

}  // namespace tulvik::testing
