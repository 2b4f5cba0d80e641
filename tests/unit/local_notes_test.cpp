#include "features/journal/local_notes.hpp"

#include <cstdlib>

#include <gtest/gtest.h>

#include "support/command_fixture.hpp"
#include "support/file_helpers.hpp"
#include "support/file_size_limit.hpp"
#include "support/rfc3339.hpp"
#include "support/temp_dir.hpp"

namespace tulvik {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::read_text;
using testing::write_text;

// The home folder is a temporary one; the journal folder lies below it.
class LocalNotesTest : public testing::CommandTest {
 protected:
  LocalNotesTest() { setenv("HOME", home.path().c_str(), 1); }

  Result<json> write(const std::string& path, const std::string& content) {
    return invoke("write_local_note", {{"path", path}, {"content", content}});
  }
  Result<json> read(const std::string& path) { return invoke("read_local_note", {{"path", path}}); }
  fs::path root() const { return home / "AI_Projects" / "Self" / "journals"; }

  testing::TempDir home;
};

TEST_F(LocalNotesTest, FoldersAreMadeOnFirstUseAndAnswered) {
  EXPECT_EQ(answer("local_notes_dir"), root().string());
  EXPECT_TRUE(fs::is_directory(root()));
  EXPECT_EQ(answer("local_notes_dir"), root().string());
  EXPECT_EQ(answer("shared_sync_root"), (home / "Tulvik" / "_shared").string());
  EXPECT_TRUE(fs::is_directory(home / "Tulvik" / "_shared"));
}

TEST_F(LocalNotesTest, WriteMakesNestedFoldersAndEitherSeparatorNamesTheFile) {
  ASSERT_TRUE(write("2026/12/14.md", "# Day\r\nline"));
  EXPECT_EQ(read_text(root() / "2026" / "12" / "14.md"), "# Day\r\nline");
  EXPECT_EQ(*read("2026/12/14.md"), "# Day\r\nline");
  EXPECT_EQ(*read("2026\\12\\14.md"), "# Day\r\nline");
  ASSERT_TRUE(write("2026\\12\\14.md", ""));
  EXPECT_EQ(read_text(root() / "2026" / "12" / "14.md"), "");
  EXPECT_EQ(*read("2026/12/14.md"), "");
}

TEST_F(LocalNotesTest, PathsOutsideTheJournalFolderAreRefusedAndNothingIsTouched) {
  testing::TempDir outside;
  fs::create_directories(root());
  fs::create_symlink(outside.path(), root() / "link");
  const std::pair<std::string, std::string> cases[] = {
      {"", "empty path"},
      {"a..b.md", "parent traversal not allowed"},
      {"../x.md", "parent traversal not allowed"},
      {"a/../b.md", "parent traversal not allowed"},
      {"..\\x.md", "parent traversal not allowed"},
      {(outside / "x.md").string(), "path escapes notes root"},
      {"/etc/passwd", "path escapes notes root"},
      {"link/x.md", "path escapes notes root"},
      {"link/new/deeper/x.md", "path escapes notes root"},
  };
  for (const auto& [path, text] : cases) {
    EXPECT_EQ(error("write_local_note", {{"path", path}, {"content", "x"}}), text) << path;
    EXPECT_EQ(error("read_local_note", {{"path", path}}), text) << path;
  }
  EXPECT_TRUE(fs::is_empty(outside.path()));
}

TEST_F(LocalNotesTest, ReadFailuresCarryTheCause) {
  fs::create_directories(root());
  write_text(root() / "bad.md", "ok \xff\xfe");
  EXPECT_EQ(error("read_local_note", {{"path", "bad.md"}}),
            "read failed: stream did not contain valid UTF-8");
  EXPECT_EQ(error("read_local_note", {{"path", "missing/x.md"}}),
            "read failed: No such file or directory (os error 2)");
}

TEST_F(LocalNotesTest, FailedWriteKeepsTheOldNote) {
  ASSERT_TRUE(write("keep.md", "old text"));
  Result<json> written = json();
  {
    testing::FileSizeLimit limit(16);
    written = write("keep.md", std::string(4096, 'n'));
  }
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), "write failed: File too large (os error 27)");
  EXPECT_EQ(read_text(root() / "keep.md"), "old text");
  EXPECT_EQ(std::distance(fs::directory_iterator(root()), {}), 1);
}

TEST_F(LocalNotesTest, FolderCreationFailuresAreReported) {
  write_text(home / "AI_Projects", "a file where a folder belongs");
  write_text(home / "Tulvik", "a file where a folder belongs");
  EXPECT_TRUE(error("local_notes_dir", json::object()).starts_with("create notes dir failed: "));
  EXPECT_TRUE(error("read_local_note", {{"path", ""}}).starts_with("create notes dir failed: "));
  EXPECT_TRUE(error("shared_sync_root", json::object()).starts_with("io: "));
}

TEST_F(LocalNotesTest, ListingKeepsMarkdownFilesOnly) {
  EXPECT_EQ(answer("list_local_notes"), json::array());
  testing::TempDir elsewhere;
  write_text(elsewhere / "linked.md", "linked");
  fs::create_directories(elsewhere / "folder");
  write_text(elsewhere / "folder" / "hidden.md", "not followed");

  fs::create_directories(root() / "sub");
  fs::create_directories(root() / "e.md");
  write_text(root() / "a.md", "12345");
  write_text(root() / "sub" / "b.md", "");
  write_text(root() / "sub" / "c.txt", "");
  write_text(root() / "z.MD", "");
  write_text(root() / ".md", "");
  write_text(root() / "d.md.txt", "");
  fs::create_symlink(elsewhere / "linked.md", root() / "link.md");
  fs::create_symlink(elsewhere / "folder", root() / "dirlink");
  const UtcTime stamp = *parse_rfc3339("2026-01-02T03:04:05.120+00:00");
  testing::set_last_write_time(root() / "a.md", stamp);

  json listed = answer("list_local_notes");
  std::map<std::string, json> by_path;
  for (const json& entry : listed) by_path[entry["path"]] = entry;
  ASSERT_EQ(listed.size(), 3u) << listed;
  ASSERT_EQ(by_path.size(), 3u) << listed;
  EXPECT_EQ(by_path["a.md"],
            (json{{"path", "a.md"}, {"modified", "2026-01-02T03:04:05.120+00:00"}, {"size", 5}}));
  EXPECT_EQ(by_path["sub/b.md"]["size"], 0);
  EXPECT_TRUE(by_path["sub/b.md"]["modified"].get<std::string>().ends_with("+00:00"));
  // A link to a file counts; its own entry gives the size (the length of the link's target text).
  EXPECT_EQ(by_path["link.md"]["size"], (elsewhere / "linked.md").string().size());
  EXPECT_EQ(*read("sub/b.md"), "");
}

}  // namespace
}  // namespace tulvik
