#include "features/shared_sync/shared_sync_paths.hpp"

#include <gtest/gtest.h>

namespace tulvik {
namespace {

namespace fs = std::filesystem;
using Pieces = std::vector<std::string>;

TEST(SharedSyncPaths, SanitizeSegmentReplacesEveryOtherCharacterWithOneUnderscore) {
  const std::pair<std::string, std::string> cases[] = {
      {"My Team", "My_Team"}, {"road.map", "road_map"}, {"日本", "__"}, {"", "_"}, {"a_b-C9", "a_b-C9"},
      {"..", "__"},           {"a/b\\c", "a_b_c"},      {"é-x", "_-x"},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(sanitize_segment(input), expected) << input;
}

TEST(SharedSyncPaths, SafeRelativePathRefusesEverythingThatCouldLeaveTheProjectFolder) {
  EXPECT_EQ(safe_relative_path("notes/2024/a.md"), (Pieces{"notes", "2024", "a.md"}));
  for (const char* safe : {"..c.md", "a..b", "...", "a b/é.md", "1:x.md"}) {
    EXPECT_TRUE(safe_relative_path(safe)) << safe;
  }
  const std::string unsafe[] = {"",
                                "/a.md",
                                "a/",
                                "a//b.md",
                                "./a.md",
                                "a/../b.md",
                                "..",
                                "a\\b.md",
                                "C:/x.md",
                                "c:evil/x.md",
                                "a/.",
                                "x/C:",
                                std::string("a/b\0c.md", 8),
                                "a\x01.md",
                                "x/\x1f",
                                "tab\t.md",
                                "line\nbreak.md",
                                "\x7f"};
  for (const std::string& path : unsafe) EXPECT_FALSE(safe_relative_path(path)) << path;
}

TEST(SharedSyncPaths, NamespaceNameIsTheFirstMatchingSlugOrTheShortenedOwnerId) {
  const std::vector<EntitySummary> entities = {
      {"e1", "My Team"}, {"e2", std::nullopt}, {"e2", "later"}, {"e3", ""}, {"e1", "second"}};
  const std::pair<std::string, std::string> cases[] = {
      {"e1", "My Team"},
      {"e2", "entity-e2"},
      {"e3", ""},
      {"0123456789abcdef", "entity-01234567"},
      {"abc", "entity-abc"},
      {"abcdefgé", "entity-abcdefg"},  // the 8th byte starts "é": the character is not split
  };
  for (const auto& [owner, expected] : cases) EXPECT_EQ(namespace_name(owner, entities), expected) << owner;
}

TEST(SharedSyncPaths, LocateSharedFileGivesKeysOnlyInsideAProjectFolder) {
  const fs::path root = "/home/u/Tulvik/_shared";
  auto nested = locate_shared_file(root, root / "ns" / "proj" / "sub" / "new.md");
  ASSERT_TRUE(nested);
  EXPECT_EQ(nested->project_key, "ns/proj");
  EXPECT_EQ(nested->file_key, "sub/new.md");
  EXPECT_EQ(locate_shared_file(root, root / "ns" / "proj" / "a.md")->file_key, "a.md");
  EXPECT_EQ(locate_shared_file(root, root / "n\xff" / "p" / "a.md")->project_key, "n\xEF\xBF\xBD/p");
  for (const fs::path& outside :
       {root / "a.md", root / "ns" / "a.md", root / "ns" / "proj",
        fs::path("/home/u/Tulvik/_shared2/ns/proj/a.md"), fs::path("/tmp/ns/proj/a.md")}) {
    EXPECT_FALSE(locate_shared_file(root, outside)) << outside;
  }
}

}  // namespace
}  // namespace tulvik
