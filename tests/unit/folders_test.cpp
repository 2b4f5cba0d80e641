/*
 * Checks where the per-user folders are looked up, with one test for Windows and two for other
 * systems. The Windows test reads the real folders of the account, while the others steer the
 * lookup through HOME and XDG_DATA_HOME. Those two change the environment of the whole process and
 * do not put it back, so each one sets or clears both variables before its first lookup.
 */
#include "platform/folders.hpp"

#ifndef _WIN32
#include <pwd.h>
#include <unistd.h>
#endif

#include <cstdlib>

#include <gtest/gtest.h>

namespace tulvik::platform {
namespace {

namespace fs = std::filesystem;

#ifdef _WIN32
TEST(Folders, TheKnownFoldersOfTheUser) {
  auto profile = profile_dir();
  auto local = local_data_dir();
  auto roaming = roaming_data_dir();
  ASSERT_TRUE(profile && local && roaming);
  for (const fs::path& folder : {*profile, *local, *roaming}) EXPECT_TRUE(fs::is_directory(folder)) << folder;
  // The system's defaults: "<profile>\AppData\Local" and "<profile>\AppData\Roaming".
  EXPECT_EQ(local->filename(), "Local");
  EXPECT_EQ(roaming->filename(), "Roaming");
  EXPECT_EQ(local->parent_path(), *profile / "AppData");
  EXPECT_EQ(roaming->parent_path(), *profile / "AppData");
}
#else
TEST(Folders, DataFoldersFollowXdgDataHomeWhenAbsolute) {
  setenv("HOME", "/home/tester", 1);
  setenv("XDG_DATA_HOME", "/srv/data", 1);
  EXPECT_EQ(profile_dir(), fs::path("/home/tester"));
  EXPECT_EQ(local_data_dir(), fs::path("/srv/data"));
  EXPECT_EQ(roaming_data_dir(), fs::path("/srv/data"));

  // A relative XDG_DATA_HOME is passed over like an unset one, and the folder is then built from
  // HOME: "/home/tester" plus ".local/share".
  setenv("XDG_DATA_HOME", "relative/data", 1);
  EXPECT_EQ(local_data_dir(), fs::path("/home/tester/.local/share"));
  unsetenv("XDG_DATA_HOME");
  EXPECT_EQ(roaming_data_dir(), fs::path("/home/tester/.local/share"));
}

TEST(Folders, ProfileFallsBackToTheAccountEntry) {
  // With HOME gone, the account database is the remaining source.
  unsetenv("HOME");
  unsetenv("XDG_DATA_HOME");
  const passwd* entry = getpwuid(getuid());
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(profile_dir(), fs::path(entry->pw_dir));
  EXPECT_EQ(local_data_dir(), fs::path(entry->pw_dir) / ".local" / "share");
}
#endif

}  // namespace
}  // namespace tulvik::platform
