// The desktop entry that `cmake --install` puts into share/applications: a valid entry, and once the
// folder's MIME cache is built, the handler that xdg-mime names for tulvik:// links.
#include <gtest/gtest.h>

#include "support/desktop_session.hpp"
#include "support/file_helpers.hpp"
#include "support/temp_dir.hpp"

namespace tulvik {
namespace {

namespace fs = std::filesystem;

TEST(DesktopEntry, TheInstalledEntryHandlesTheTulvikScheme) {
  testing::TempDir prefix;
  ASSERT_EQ(testing::run_tool({"cmake", "--install", TULVIK_BINARY_DIR, "--prefix", prefix.path().string()}).code, 0);
  fs::path applications = prefix / "share" / "applications";
  fs::path entry = applications / "tulvik-desktop.desktop";
  testing::ToolOutput valid = testing::run_tool({"desktop-file-validate", entry.string()});
  EXPECT_EQ(valid.code, 0) << valid.out;
  std::string text = testing::read_text(entry);
  EXPECT_NE(text.find("\nExec=tulvik-desktop %u\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nMimeType=x-scheme-handler/tulvik;\n"), std::string::npos) << text;

  ASSERT_EQ(testing::run_tool({"update-desktop-database", applications.string()}).code, 0);
  testing::TempDir user;  // a user without choices of their own
  testing::ToolOutput handler =
      testing::run_tool({"xdg-mime", "query", "default", "x-scheme-handler/tulvik"},
                        {{"XDG_DATA_DIRS", (prefix / "share").string()},
                         {"XDG_DATA_HOME", (user / "data").string()},
                         {"XDG_CONFIG_HOME", (user / "config").string()},
                         {"XDG_CONFIG_DIRS", (user / "etc").string()}});
  EXPECT_EQ(handler.out, "tulvik-desktop.desktop\n");
}

}  // namespace
}  // namespace tulvik
