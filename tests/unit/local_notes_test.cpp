/*
 * Exercises the journal commands on real files below a temporary home folder. Most tests go
 * through the commands that the page calls, by way of the fixture's write, read, answer and error.
 * The tests that swap a folder in the middle of an operation call write_note, read_note and
 * find_local_notes directly, since these take a function to run between the check and the use. The
 * recurring rule is that no path, link or swapped folder leads out of the journal, and that a
 * failed write leaves the old note whole.
 */
#include "features/journal/local_notes.hpp"

#include <unistd.h>

#include <cstdlib>
#include <set>

#include <gtest/gtest.h>

#include "support/command_fixture.hpp"
#include "support/ended_process.hpp"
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
class LocalNotes : public testing::CommandTest {
 protected:
  // Members are constructed before this body runs, so `home` already names its folder. The
  // variable has to be set before the first command, because the journal's place follows from it.
  LocalNotes() { setenv("HOME", home.path().c_str(), 1); }

  Result<json> write(const std::string& path, const std::string& content) {
    return invoke("write_local_note", {{"path", path}, {"content", content}});
  }
  Result<json> read(const std::string& path) { return invoke("read_local_note", {{"path", path}}); }
  // Only names the folder. Tests that put files there before the first command have to create it
  // themselves.
  fs::path root() const { return home / "AI_Projects" / "Self" / "journals"; }

  testing::TempDir home;
};

TEST_F(LocalNotes, FoldersAreMadeOnFirstUseAndAnswered) {
  EXPECT_EQ(answer("local_notes_dir"), root().string());
  EXPECT_TRUE(fs::is_directory(root()));
  // The second call finds the folder already there and must give the same answer, not an error.
  EXPECT_EQ(answer("local_notes_dir"), root().string());
  EXPECT_EQ(answer("shared_sync_root"), (home / "Tulvik" / "_shared").string());
  EXPECT_TRUE(fs::is_directory(home / "Tulvik" / "_shared"));
}

TEST_F(LocalNotes, WriteMakesNestedFoldersAndEitherSeparatorNamesTheFile) {
  // The content holds both "\r\n" and no final newline, and it has to come back byte for byte.
  ASSERT_TRUE(write("2026/12/14.md", "# Day\r\nline"));
  EXPECT_EQ(read_text(root() / "2026" / "12" / "14.md"), "# Day\r\nline");
  EXPECT_EQ(*read("2026/12/14.md"), "# Day\r\nline");
  EXPECT_EQ(*read("2026\\12\\14.md"), "# Day\r\nline");
  // An empty text is a valid note: it replaces the old content and reads back as empty, and the
  // file is not removed.
  ASSERT_TRUE(write("2026\\12\\14.md", ""));
  EXPECT_EQ(read_text(root() / "2026" / "12" / "14.md"), "");
  EXPECT_EQ(*read("2026/12/14.md"), "");
}

TEST_F(LocalNotes, PathsOutsideTheJournalFolderAreRefusedAndNothingIsTouched) {
  testing::TempDir outside;
  fs::create_directories(root());
  fs::create_symlink(outside.path(), root() / "link");
  // Two dots are refused wherever they stand, even inside a name such as "a..b.md". In
  // "link/new/deeper/x.md" the folders below the link do not exist yet, so the check has to
  // resolve the part that does exist to see that it leads outside.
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
  // Stays empty only if the refusal comes before folders are made, as "link/new/deeper" would
  // otherwise appear here.
  EXPECT_TRUE(fs::is_empty(outside.path()));
}

TEST_F(LocalNotes, ControlCharactersInAPathAreRefusedBeforeTheDisk) {
  // The explicit lengths keep the NUL and what follows it in the string. The last path also holds
  // "..", yet the expected error is the one for control characters, so that check comes before the
  // one for parent traversal.
  const std::string paths[] = {std::string("nul\0.md", 7), "line\nbreak.md", "tab\t.md", "del\x7f.md",
                               "dir\x1f/x.md", std::string("a/\0/../b.md", 11)};
  for (const std::string& path : paths) {
    // Written twice: the second write must answer too (a NUL once made it retry one name for ever).
    for (int round = 0; round < 2; ++round) {
      EXPECT_EQ(error("write_local_note", {{"path", path}, {"content", "x"}}), "invalid character in path")
          << path;
    }
    EXPECT_EQ(error("read_local_note", {{"path", path}}), "invalid character in path") << path;
  }
  // is_empty throws for a missing folder, so this also relies on the refused commands having made
  // the journal folder itself.
  EXPECT_TRUE(fs::is_empty(root()));
  // Characters beyond the control range are ordinary.
  ASSERT_TRUE(write("space é ~.md", "fine"));
  EXPECT_EQ(*read("space é ~.md"), "fine");
}

TEST_F(LocalNotes, ALinkToAFileOutsideTheJournalIsNeitherReadWrittenNorListed) {
  testing::TempDir outside;
  write_text(outside / "secret.md", "secret");
  fs::create_directories(root() / "sub");
  write_text(root() / "sub" / "real.md", "inside");
  fs::create_symlink(outside / "secret.md", root() / "out.md");
  fs::create_symlink(outside / "secret.md", root() / "sub" / "deeper.md");
  fs::create_symlink(root() / "sub" / "real.md", root() / "in.md");
  fs::create_symlink(fs::path("..") / "in.md", root() / "sub" / "relative.md");  // in.md, then real.md

  // One link lies at the top and one in a subfolder, since the file a path ends in has to be
  // checked as well as the folders on the way.
  for (const char* path : {"out.md", "sub/deeper.md"}) {
    EXPECT_EQ(error("read_local_note", {{"path", path}}), "path escapes notes root") << path;
    EXPECT_EQ(error("write_local_note", {{"path", path}, {"content", "overwritten"}}),
              "path escapes notes root")
        << path;
  }
  EXPECT_EQ(read_text(outside / "secret.md"), "secret");
  // The refused write must not replace the link by a file of its own either.
  EXPECT_TRUE(fs::is_symlink(root() / "out.md"));

  EXPECT_EQ(*read("in.md"), "inside");
  EXPECT_EQ(*read("sub/relative.md"), "inside");
  // A link that stays inside the journal can be written through. Whether the link or its target
  // takes the new text is not pinned here.
  ASSERT_TRUE(write("in.md", "rewritten"));
  EXPECT_EQ(*read("in.md"), "rewritten");
  // Collected in a set because the order of the listing is not part of what is tested.
  std::set<std::string> listed;
  for (const json& entry : answer("list_local_notes")) listed.insert(entry["path"]);
  EXPECT_EQ(listed, (std::set<std::string>{"in.md", "sub/real.md", "sub/relative.md"}));
}

// The path check and the use of the path are two steps: a folder swapped for a link out of the journal
// between them leads neither the write, nor a folder it makes, nor a read out of the journal.
TEST_F(LocalNotes, AFolderSwappedForALinkAfterThePathCheckLeadsNothingOutside) {
  testing::TempDir outside;
  write_text(outside / "x.md", "outside");
  fs::create_directories(root() / "sub");
  write_text(root() / "sub" / "x.md", "inside");
  // Runs after the path was accepted and before it is used. The real folder is renamed and not
  // deleted, so that restore can bring it back with its note.
  auto swap = [&] {
    fs::rename(root() / "sub", root() / "real");
    fs::create_directory_symlink(outside.path(), root() / "sub");
  };
  // Needed after each operation: the next swap expects `sub` to be the real folder again and the
  // name `real` to be free.
  auto restore = [&] {
    fs::remove(root() / "sub");
    fs::rename(root() / "real", root() / "sub");
  };
  // The first path would overwrite an existing file outside; the second would first have to make a
  // folder there.
  for (const char* path : {"sub/x.md", "sub/new/y.md"}) {
    Result<void> written = write_note(root(), path, "planted", swap);
    restore();
    EXPECT_EQ(written.ok() ? "written" : written.error(), "path escapes notes root") << path;
  }
  Result<std::string> read = read_note(root(), "sub/x.md", swap);
  restore();
  EXPECT_EQ(read.ok() ? *read : read.error(), "path escapes notes root");
  EXPECT_EQ(read_text(outside / "x.md"), "outside");
  // The one entry is x.md, so neither a new folder nor a temporary file was left outside.
  EXPECT_EQ(std::distance(fs::directory_iterator(outside.path()), {}), 1);
  EXPECT_EQ(*read_note(root(), "sub/x.md"), "inside");
}

// A folder swapped for a link out of the journal after the listing saw it as a folder and before it
// is listed: nothing out there is listed, nor removed as a leftover of an ended write.
TEST_F(LocalNotes, AFolderSwappedForALinkBeforeItIsListedLeadsTheListingNowhereOutside) {
  testing::TempDir outside;
  // A temporary file is named after its note, the id of the writing process and a number. With an
  // ended process this one would be removed if it lay in the journal, so its survival shows that
  // the listing did not work outside.
  const std::string leftover = "x.md.tmp-" + std::to_string(testing::ended_process_id()) + "-0";
  write_text(outside / "secret.md", "outside");
  write_text(outside / leftover, "half a note");
  fs::create_directories(root() / "sub");
  // Called with the folder about to be listed. `sub` holds no notes, so a listed entry could only
  // come from outside.
  auto swap = [&](const fs::path& folder) {
    fs::rename(folder, root() / "real");
    fs::create_directory_symlink(outside.path(), folder);
  };
  std::vector<std::string> listed;
  for (const LocalNote& note : find_local_notes(root(), swap)) listed.push_back(note.path.string());
  EXPECT_TRUE(listed.empty()) << listed.front();
  EXPECT_TRUE(fs::exists(outside / leftover));
}

TEST_F(LocalNotes, ListingRemovesLeftoversOfEndedWritesOnly) {
  const std::string ended = std::to_string(testing::ended_process_id());
  const std::string self = std::to_string(getpid());
  fs::create_directories(root() / "2026");
  write_text(root() / "a.md", "a");
  // In turn: leftovers of an ended process at the top and in a subfolder, one whose process is
  // still running, a name that ends in ".md", and one with no number where the process id belongs.
  // Only the first two may go.
  for (const std::string& name :
       {"a.md.tmp-" + ended + "-0", "2026/b.md.tmp-" + ended + "-3", "a.md.tmp-" + self + "-1",
        "a.md.tmp-" + ended + "-1.md", std::string("a.md.tmp-x-1")}) {
    write_text(root() / name, "half a note");
  }

  std::vector<std::string> listed;
  for (const json& entry : answer("list_local_notes")) listed.push_back(entry["path"]);
  std::sort(listed.begin(), listed.end());
  // A ".md" name that only looks like a leftover is somebody's note.
  EXPECT_EQ(listed, (std::vector<std::string>{"a.md", "a.md.tmp-" + ended + "-1.md"}));
  EXPECT_FALSE(fs::exists(root() / ("a.md.tmp-" + ended + "-0")));
  EXPECT_FALSE(fs::exists(root() / "2026" / ("b.md.tmp-" + ended + "-3")));
  EXPECT_TRUE(fs::exists(root() / ("a.md.tmp-" + self + "-1")));
  EXPECT_TRUE(fs::exists(root() / "a.md.tmp-x-1"));
  // Removing its last file does not remove the folder.
  EXPECT_TRUE(fs::is_directory(root() / "2026"));
}

TEST_F(LocalNotes, ReadFailuresCarryTheCause) {
  fs::create_directories(root());
  write_text(root() / "bad.md", "ok \xff\xfe");
  EXPECT_EQ(error("read_local_note", {{"path", "bad.md"}}),
            "read failed: stream did not contain valid UTF-8");
  // The missing file is reported with the system's own text and error number, not as a refused
  // path.
  EXPECT_EQ(error("read_local_note", {{"path", "missing/x.md"}}),
            "read failed: No such file or directory (os error 2)");
}

TEST_F(LocalNotes, FailedWriteKeepsTheOldNote) {
  ASSERT_TRUE(write("keep.md", "old text"));
  // The result has to outlive the block below, so it starts with a placeholder value that the
  // write replaces.
  Result<json> written = json();
  {
    // 4096 bytes cannot fit into 16, so the write fails partway. The block ends the limit before
    // the checks run.
    testing::FileSizeLimit limit(16);
    written = write("keep.md", std::string(4096, 'n'));
  }
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), "write failed: File too large (os error 27)");
  EXPECT_EQ(read_text(root() / "keep.md"), "old text");
  // The one entry is keep.md: the partly written file has been cleaned up.
  EXPECT_EQ(std::distance(fs::directory_iterator(root()), {}), 1);
}

TEST_F(LocalNotes, FolderCreationFailuresAreReported) {
  write_text(home / "AI_Projects", "a file where a folder belongs");
  write_text(home / "Tulvik", "a file where a folder belongs");
  EXPECT_TRUE(error("local_notes_dir", json::object()).starts_with("create notes dir failed: "));
  // An empty path would be refused as "empty path", so this answer shows that the folder is made
  // before the path is looked at.
  EXPECT_TRUE(error("read_local_note", {{"path", ""}}).starts_with("create notes dir failed: "));
  EXPECT_TRUE(error("shared_sync_root", json::object()).starts_with("io: "));
}

TEST_F(LocalNotes, ListingKeepsMarkdownFilesOnly) {
  EXPECT_EQ(answer("list_local_notes"), json::array());
  testing::TempDir elsewhere;
  fs::create_directories(elsewhere / "folder");
  write_text(elsewhere / "folder" / "hidden.md", "not followed");

  fs::create_directories(root() / "sub");
  // A folder with the right ending is still no note.
  fs::create_directories(root() / "e.md");
  write_text(root() / "a.md", "12345");
  write_text(root() / "sub" / "b.md", "");
  write_text(root() / "sub" / "c.txt", "");
  // The ending is compared case-sensitively, and a name that is nothing but ".md" does not count
  // either.
  write_text(root() / "z.MD", "");
  write_text(root() / ".md", "");
  write_text(root() / "d.md.txt", "");
  // The literal is split because "\x01b" would be read as a single hexadecimal escape.
  write_text(root() / "a\x01" "b.md", "named by another program");  // a name the page cannot write
  // The link's own name decides, so it is listed although its target ends in ".txt".
  fs::create_symlink(root() / "sub" / "c.txt", root() / "link.md");
  fs::create_symlink(elsewhere / "folder", root() / "dirlink");
  const UtcTime stamp = *parse_rfc3339("2026-01-02T03:04:05.120+00:00");
  testing::set_last_write_time(root() / "a.md", stamp);

  json listed = answer("list_local_notes");
  std::map<std::string, json> by_path;
  for (const json& entry : listed) by_path[entry["path"]] = entry;
  ASSERT_EQ(listed.size(), 3u) << listed;
  // Together with the count above this rules out a path listed twice, which the map would hide.
  ASSERT_EQ(by_path.size(), 3u) << listed;
  // The time keeps three decimals, with the trailing zero of ".120", and the offset is written as
  // "+00:00".
  EXPECT_EQ(by_path["a.md"],
            (json{{"path", "a.md"}, {"modified", "2026-01-02T03:04:05.120+00:00"}, {"size", 5}}));
  EXPECT_EQ(by_path["sub/b.md"]["size"], 0);
  EXPECT_TRUE(by_path["sub/b.md"]["modified"].get<std::string>().ends_with("+00:00"));
  // A link to a file counts; its own entry gives the size (the length of the link's target text).
  EXPECT_EQ(by_path["link.md"]["size"], (root() / "sub" / "c.txt").string().size());
  EXPECT_EQ(*read("sub/b.md"), "");
}

}  // namespace
}  // namespace tulvik
