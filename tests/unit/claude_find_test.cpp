/*
 * Checks where find_claude looks for the tool, in which order, and what it logs on the way. The
 * fixture points the environment at a fresh temporary folder, the tests put small scripts at the
 * places of interest, and find() runs the search and leaves its stderr lines in `log_`. The order
 * is environment variable, search path, known locations, editor extensions, bundled SDK copies,
 * and the first hit ends it. The environment belongs to the whole process, so these tests can't
 * run on parallel threads.
 */
#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "features/claude/claude.hpp"
#include "support/stderr_capture.hpp"
#include "support/temp_dir.hpp"

namespace tulvik {
namespace {

namespace fs = std::filesystem;
using testing::StderrCapture;
using testing::TempDir;

#if defined(__aarch64__)
constexpr std::string_view kSdkPlatform = "linux-arm64";
#else
// Every target but 64-bit ARM expects the x64 folder name.
constexpr std::string_view kSdkPlatform = "linux-x64";
#endif

// A machine with nothing installed: an empty home, an empty search path, no TULVIK_CLAUDE_PATH.
class FindClaude : public ::testing::Test {
 protected:
  // Runs before each test and overwrites the variables, so a value set by an earlier test does not
  // carry over. Only `bin` is created; the home folder stays missing until a test installs
  // something below it.
  void SetUp() override {
    fs::create_directories(bin());
    ::setenv("HOME", home().c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home() / ".local/share").c_str(), 1);
    ::setenv("PATH", bin().c_str(), 1);
    ::unsetenv("TULVIK_CLAUDE_PATH");
  }

  fs::path home() const { return dir_ / "home"; }
  fs::path bin() const { return dir_ / "bin"; }

  // An executable file at `path`, with its folders.
  static fs::path install(const fs::path& path) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "#!/bin/sh\n";
    // A newly written file has no execute permission, which a search for programs may require.
    fs::permissions(path, fs::perms::owner_all);
    return path;
  }

  // `under_home` is a `node_modules` folder relative to the home; the result is the full path of
  // the binary in the SDK package for this platform.
  std::string sdk_copy(std::string_view under_home) const {
    return (home() / under_home).string() + "/@anthropic-ai/claude-agent-sdk-" + std::string(kSdkPlatform) +
           "/claude";
  }

  // Runs the search and keeps its log lines.
  std::optional<fs::path> find() {
    StderrCapture capture;
    auto found = find_claude();
    // Replaces the lines of an earlier run, so after a second find() in one test `log_` describes
    // that run alone.
    log_ = capture.lines();
    return found;
  }

  TempDir dir_;
  std::vector<std::string> log_;
};

TEST_F(FindClaude, EnvironmentVariableNamingAFolderIsTheTool) {
  // A folder is accepted because existence is enough for the variable's path. The single log line
  // shows that the search stops there.
  fs::path folder = dir_ / "some folder";
  fs::create_directories(folder);
  ::setenv("TULVIK_CLAUDE_PATH", folder.c_str(), 1);
  EXPECT_EQ(find(), folder);
  EXPECT_EQ(log_, std::vector<std::string>{"[find_claude] env TULVIK_CLAUDE_PATH=" + folder.string()});
}

// A variable set to nothing is not the same as an unset one: it is logged and found not to exist,
// and the search goes on. The read_dir error arises because this home has no `.vscode` folder.
TEST_F(FindClaude, EmptyEnvironmentValueAndNothingInstalledWalksEveryStep) {
  ::setenv("TULVIK_CLAUDE_PATH", "", 1);
  EXPECT_EQ(find(), std::nullopt);
  std::string extensions = (home() / ".vscode/extensions").string();
  EXPECT_EQ(log_, (std::vector<std::string>{
                      "[find_claude] env TULVIK_CLAUDE_PATH=",
                      "[find_claude] env path does not exist",
                      "[find_claude] not in PATH",
                      "[find_claude] none of the known install paths exist",
                      "[find_claude] scanning " + extensions,
                      "[find_claude] read_dir " + extensions + " failed: No such file or directory (os error 2)",
                      "[find_claude] candidate SDK bundled: " + sdk_copy("AI_Projects/tulvik-ai/node_modules"),
                      "[find_claude] candidate SDK bundled: " + sdk_copy(".npm-global/lib/node_modules"),
                      "[find_claude] nothing found — returning None",
                  }));
}

TEST_F(FindClaude, SearchPathHitWinsOverKnownLocations) {
  fs::path on_path = install(bin() / "claude");
  install(home() / ".claude/bin/claude");
  EXPECT_EQ(find(), on_path);
  EXPECT_EQ(log_, std::vector<std::string>{"[find_claude] found via PATH: " + on_path.string()});
}

TEST_F(FindClaude, KnownLocationsInOrder) {
  // The location that comes later in the order is installed first, so the result can't depend on
  // the order of creation.
  install(home() / ".local/share/npm/bin/claude");
  fs::path local_bin = install(home() / ".local/bin/claude");
  EXPECT_EQ(find(), local_bin);
  EXPECT_EQ(log_.back(), "[find_claude] found at known location: " + local_bin.string());

  fs::remove(local_bin);
  EXPECT_EQ(find(), home() / ".local/share/npm/bin/claude");
}

TEST_F(FindClaude, ExtensionPrefixIsExactAndCaseSensitive) {
  fs::path extensions = home() / ".vscode/extensions";
  // Holds a real binary, but the capital A keeps the folder from matching; were it accepted, this
  // path would win over the SDK copy.
  install(extensions / "Anthropic.claude-code-2.0.0/resources/native-binary/claude");
  fs::create_directories(extensions / "anthropic.claude-code-");  // matches, but holds no binary
  fs::create_directories(extensions / "other.extension");
  fs::path sdk = install(sdk_copy(".npm-global/lib/node_modules"));

  EXPECT_EQ(find(), sdk);
  std::string empty_candidate = (extensions / "anthropic.claude-code-/resources/native-binary/claude").string();
  // Skips the two lines about the search path and the known locations, which the test of the full
  // walk already covers.
  EXPECT_EQ(std::vector<std::string>(log_.begin() + 2, log_.end()),
            (std::vector<std::string>{
                "[find_claude] scanning " + extensions.string(),
                "[find_claude] candidate VS Code ext: " + empty_candidate,
                "[find_claude] no anthropic.claude-code-* ext found",
                "[find_claude] candidate SDK bundled: " + sdk_copy("AI_Projects/tulvik-ai/node_modules"),
                "[find_claude] candidate SDK bundled: " + sdk.string(),
            }));

  // Fills the candidate that was empty before. The SDK copy is still installed, so this also shows
  // that extensions come first, and the last log line that no SDK candidate is tried afterwards.
  fs::path bundled = install(empty_candidate);
  EXPECT_EQ(find(), bundled);
  EXPECT_EQ(log_.back(), "[find_claude] candidate VS Code ext: " + bundled.string());
}

}  // namespace
}  // namespace tulvik
