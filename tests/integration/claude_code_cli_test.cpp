// claude_status against the real Claude Code command-line tool, which scripts/setup-deps installs from
// npm into tools/claude-code.

#include <cctype>
#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "support/command_fixture.hpp"
#include "support/temp_dir.hpp"

namespace tulvik {
namespace {

namespace fs = std::filesystem;

const std::string kClaudeCli = TULVIK_SOURCE_DIR "/tools/claude-code/node_modules/.bin/claude";

class ClaudeCodeCli : public testing::CommandTest {};

TEST_F(ClaudeCodeCli, StatusReportsTheInstalledVersion) {
  if (!fs::exists(kClaudeCli)) {
    GTEST_SKIP() << "the Claude Code CLI (npm package @anthropic-ai/claude-code) is not installed at " << kClaudeCli
                 << ": scripts/setup-deps could not install it";
  }
  testing::TempDir home;  // the tool keeps its settings under the home folder
  ::setenv("HOME", home.path().c_str(), 1);
  ::setenv("TULVIK_CLAUDE_PATH", kClaudeCli.c_str(), 1);
  auto answer = invoke("claude_status");
  ASSERT_TRUE(answer.ok()) << answer.error();
  const nlohmann::json& status = *answer;
  EXPECT_EQ(status["status"], "ready");
  EXPECT_EQ(status["path"], kClaudeCli);
  ASSERT_TRUE(status["version"].is_string()) << status.dump();
  // "2.1.348 (Claude Code)": trimmed, so no white space at either end.
  std::string version = status["version"];
  EXPECT_TRUE(!version.empty() && std::isdigit(static_cast<unsigned char>(version.front())) &&
              version.ends_with(" (Claude Code)"))
      << status.dump();
}

}  // namespace
}  // namespace tulvik
