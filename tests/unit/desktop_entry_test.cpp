// The desktop entry that `cmake --install` puts into share/applications: a valid entry, and once the
// folder's MIME cache is built, the handler that xdg-mime names for tulvik:// links.
#include <gtest/gtest.h>

#include "platform/process.hpp"
#include "support/file_helpers.hpp"
#include "support/temp_dir.hpp"

namespace tulvik {
namespace {

namespace fs = std::filesystem;

// `code` is empty when the program could not be started or waited for. An empty optional is
// unequal to 0, so a missing tool fails the comparisons below.
struct Ran {
  std::optional<int32_t> code;
  std::string out;
};

// Runs a program to its end; `argv` needs at least the program's name, as its first element is
// read unchecked. Standard error is appended to standard output, so `out` can explain a failure.
Ran run(std::vector<std::string> argv, std::vector<std::pair<std::string, std::string>> env = {}) {
  platform::Command command{.program = argv[0],
                            .args = {argv.begin() + 1, argv.end()},
                            .env = std::move(env),
                            .stdout_mode = platform::OutputMode::Pipe,
                            .stderr_mode = platform::OutputMode::Pipe};
  auto child = platform::Child::start(command);
  if (!child) return {};
  auto output = (*child)->wait_with_output();
  if (!output) return {};
  return {output->code, output->stdout_bytes + output->stderr_bytes};
}

TEST(DesktopEntry, TheInstalledEntryHandlesTheTulvikScheme) {
  testing::TempDir prefix;
  Ran installed = run({"cmake", "--install", TULVIK_BINARY_DIR, "--prefix", prefix.path().string()});
  ASSERT_EQ(installed.code, 0) << installed.out;
  fs::path applications = prefix / "share" / "applications";
  fs::path entry = applications / "tulvik-desktop.desktop";
  Ran valid = run({"desktop-file-validate", entry.string()});
  EXPECT_EQ(valid.code, 0) << valid.out;
  std::string text = testing::read_text(entry);
  // The line breaks on both sides make this a match of the whole line, not of a part of a longer
  // one.
  EXPECT_NE(text.find("\nExec=tulvik-desktop %u\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nMimeType=x-scheme-handler/tulvik;\n"), std::string::npos) << text;

  // Has to run before the query: it builds the cache that links the MIME type to the entry.
  ASSERT_EQ(run({"update-desktop-database", applications.string()}).code, 0);
  testing::TempDir user;  // a user without choices of their own
  // All four search locations point into temporary folders, so the defaults of the machine running
  // the test can't answer instead.
  Ran handler = run({"xdg-mime", "query", "default", "x-scheme-handler/tulvik"},
                    {{"XDG_DATA_DIRS", (prefix / "share").string()},
                     {"XDG_DATA_HOME", (user / "data").string()},
                     {"XDG_CONFIG_HOME", (user / "config").string()},
                     {"XDG_CONFIG_DIRS", (user / "etc").string()}});
  // Compares the whole output, so a warning on standard error fails the test as well.
  EXPECT_EQ(handler.out, "tulvik-desktop.desktop\n");
}

}  // namespace
}  // namespace tulvik
