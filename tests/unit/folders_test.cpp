#include "platform/folders.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

#include <gtest/gtest.h>

namespace tulvik::platform {
namespace {

namespace fs = std::filesystem;

TEST(Folders, DataFoldersFollowXdgDataHomeWhenAbsolute) {
  setenv("HOME", "/home/tester", 1);
  setenv("XDG_DATA_HOME", "/srv/data", 1);
  EXPECT_EQ(profile_dir(), fs::path("/home/tester"));
  EXPECT_EQ(local_data_dir(), fs::path("/srv/data"));
  EXPECT_EQ(roaming_data_dir(), fs::path("/srv/data"));

  setenv("XDG_DATA_HOME", "relative/data", 1);
  EXPECT_EQ(local_data_dir(), fs::path("/home/tester/.local/share"));
  unsetenv("XDG_DATA_HOME");
  EXPECT_EQ(roaming_data_dir(), fs::path("/home/tester/.local/share"));
}

TEST(Folders, ProfileFallsBackToTheAccountEntry) {
  unsetenv("HOME");
  unsetenv("XDG_DATA_HOME");
  const passwd* entry = getpwuid(getuid());
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(profile_dir(), fs::path(entry->pw_dir));
  EXPECT_EQ(local_data_dir(), fs::path(entry->pw_dir) / ".local" / "share");
}

}  // namespace
}  // namespace tulvik::platform
