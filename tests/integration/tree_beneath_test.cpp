/*
 * Exercises tree removal, entry moves and subfolder opening, which work relative to an already
 * open Folder, on real files in a temporary directory. The fixture opens that directory once, and
 * the tests lay out files below it by path, run the operation through the Folder, then look at the
 * disk again by path. For removals, the bytes "synced" mark a file that may go, and the paths
 * handed to the check are recorded to show what the walk read. Changes made from the listing
 * callback stand for another program acting in the middle of a walk.
 */
#include "platform/tree_beneath.hpp"

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/beneath.hpp"
#include "support/file_helpers.hpp"
#include "support/temp_dir.hpp"

namespace tulvik::platform {
namespace {

namespace fs = std::filesystem;
using tulvik::testing::read_text;
using tulvik::testing::write_text;

class TreeBeneath : public ::testing::Test {
 protected:
  // open() uses dir_, so dir_ has to be declared before folder_: members are initialised in
  // declaration order.
  TreeBeneath() : folder_(open()) {}

  Folder open() {
    fs::create_directories(dir_.path());
    auto folder = open_folder(dir_.path());
    EXPECT_TRUE(folder.ok());
    return std::move(*folder);
  }

  void put(const fs::path& relative, const std::string& text) {
    fs::create_directories((dir_ / relative).parent_path());
    write_text(dir_ / relative, text);
  }

  // Takes apart `top`: files whose bytes are "synced" may go; records the paths the check saw.
  bool take_apart(const fs::path& top, const std::function<void(const fs::path&)>& listed = {}) {
    // The check gets paths relative to `top`, so top/sub/b.md is recorded as "sub/b.md". A file is
    // recorded whether or not it may go.
    return remove_checked_tree(folder_, top, [this](const fs::path& relative, std::string_view bytes) {
      checked_.insert(relative.generic_string());
      return bytes == "synced";
    }, listed);
  }

  // Lists folders as well as files, relative to `top`. The iterator throws if `top` is gone, so
  // this suits only runs that leave it in place.
  std::set<std::string> remaining(const fs::path& top) {
    std::set<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(dir_ / top)) {
      found.insert(entry.path().lexically_relative(dir_ / top).generic_string());
    }
    return found;
  }

  tulvik::testing::TempDir dir_;
  Folder folder_;
  std::set<std::string> checked_;
};

TEST_F(TreeBeneath, OnlyFilesThatPassTheCheckAndFoldersLeftEmptyGo) {
  put("top/a.md", "synced");
  put("top/sub/b.md", "synced");
  put("top/deep/er/c.md", "synced");
  put("top/kept/d.md", "mine");
  fs::create_directories(dir_ / "top" / "empty" / "inner");

  // False because kept/d.md fails the check, which also keeps "kept" and "top". The empty folders
  // go from the inside out: "inner" first, which leaves "empty" empty.
  EXPECT_FALSE(take_apart("top"));
  EXPECT_EQ(checked_, (std::set<std::string>{"a.md", "sub/b.md", "deep/er/c.md", "kept/d.md"}));
  EXPECT_EQ(remaining("top"), (std::set<std::string>{"kept", "kept/d.md"}));

  write_text(dir_ / "top" / "kept" / "d.md", "synced");
  EXPECT_TRUE(take_apart("top"));
  EXPECT_FALSE(fs::exists(dir_ / "top"));
}

// What appears in a folder after it was listed stays, and so does the folder.
TEST_F(TreeBeneath, AnEntryThatAppearsAfterTheListingStays) {
  put("top/a.md", "synced");
  put("top/sub/b.md", "synced");
  // late.md holds "synced" and would pass the check, so it can survive only because it was not in
  // the listing of "sub".
  auto write_late = [&](const fs::path& folder) {
    if (folder.filename() == "sub") write_text(folder / "late.md", "synced");
  };
  EXPECT_FALSE(take_apart("top", write_late));
  EXPECT_EQ(remaining("top"), (std::set<std::string>{"sub", "sub/late.md"}));
}

TEST_F(TreeBeneath, AMoveReplacesNothing) {
  put("from/a/x.md", "x");
  put("from/file.md", "f");
  put("to/taken/y.md", "y");
  put("to/taken-file", "z");
  fs::create_directories(dir_ / "to" / "empty");
  auto from = open_real_subfolder(folder_, "from", false, fs::perms::all);
  auto to = open_real_subfolder(folder_, "to", false, fs::perms::all);
  ASSERT_TRUE(from.ok() && from->has_value() && to.ok() && to->has_value());

  // Six pairs: a folder and a file, each onto a full folder, a file and an empty folder. A plain
  // POSIX rename would replace a file with a file and an empty folder with a folder.
  for (const char* taken : {"taken", "taken-file", "empty"}) {
    for (const char* name : {"a", "file.md"}) {
      EXPECT_FALSE(move_entry_new(**from, name, **to, taken).ok()) << name << " onto " << taken;
    }
  }
  EXPECT_EQ(read_text(dir_ / "to" / "taken" / "y.md"), "y");
  EXPECT_EQ(read_text(dir_ / "to" / "taken-file"), "z");
  EXPECT_TRUE(fs::is_empty(dir_ / "to" / "empty"));

  ASSERT_TRUE(move_entry_new(**from, "a", **to, "a-moved").ok());
  EXPECT_EQ(read_text(dir_ / "to" / "a-moved" / "x.md"), "x");
  // "a" has just moved away, so the same source now gives NotFound.
  Result<void> missing = move_entry_new(**from, "a", **to, "again");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error_kind(), ErrorKind::NotFound);
}

TEST_F(TreeBeneath, RealSubfoldersAreOpenedOrMadeAndOnlyEmptyOnesRemoved) {
  put("file.md", "f");
  put("full/x.md", "x");
  auto made = open_real_subfolder(folder_, "made", true, fs::perms::all);
  ASSERT_TRUE(made.ok() && made->has_value()) << (made.ok() ? "none" : made.error());
  EXPECT_TRUE(fs::is_directory(dir_ / "made"));
  EXPECT_FALSE(open_real_subfolder(folder_, "missing", false, fs::perms::all).ok());
  // A file in the folder's place is a success without a value, while a missing folder is an error.
  auto file = open_real_subfolder(folder_, "file.md", true, fs::perms::all);
  ASSERT_TRUE(file.ok());
  EXPECT_FALSE(file->has_value());

  // Destroys the opened Folder before its directory is removed below.
  made->reset();
  EXPECT_FALSE(remove_empty_subfolder(folder_, "full"));
  EXPECT_FALSE(remove_empty_subfolder(folder_, "file.md"));
  EXPECT_TRUE(remove_empty_subfolder(folder_, "made"));
  EXPECT_FALSE(fs::exists(dir_ / "made"));
  EXPECT_TRUE(fs::exists(dir_ / "full" / "x.md"));
}

#ifndef _WIN32
// Links are never entered nor removed: one that was there, and one swapped in for a folder after its
// folder was listed and before the walk steps into it.
TEST_F(TreeBeneath, ALinkIsNeverEnteredNorRemoved) {
  put("elsewhere/x.md", "synced");
  put("top/a.md", "synced");
  put("top/sub/b.md", "synced");
  fs::create_directory_symlink(dir_ / "elsewhere", dir_ / "top" / "link");
  fs::create_symlink(dir_ / "elsewhere" / "x.md", dir_ / "top" / "file-link.md");
  // Runs once "top" is listed, so the walk still expects "sub" to be a folder when it gets there.
  auto swap = [&](const fs::path& folder) {
    if (folder.filename() != "top") return;
    fs::remove_all(folder / "sub");
    fs::create_directory_symlink(dir_ / "elsewhere", folder / "sub");
  };
  EXPECT_FALSE(take_apart("top", swap));
  EXPECT_EQ(read_text(dir_ / "elsewhere" / "x.md"), "synced");
  // b.md went with the swap, and x.md would show up here if a link had been followed, as
  // "link/x.md" or "sub/x.md".
  EXPECT_EQ(checked_, std::set<std::string>{"a.md"});
  for (const char* link : {"link", "sub", "file-link.md"}) EXPECT_TRUE(fs::is_symlink(dir_ / "top" / link)) << link;
  EXPECT_FALSE(fs::exists(dir_ / "top" / "a.md"));
}

TEST_F(TreeBeneath, FoldersDeeperThanTheBoundStay) {
  fs::path deep = "top";
  // The loop includes kMaxDepth itself, which puts kMaxDepth + 1 folders named "d" below "top".
  for (size_t level = 0; level <= kMaxDepth; ++level) deep /= "d";
  put(deep / "x.md", "synced");
  put("top/a.md", "synced");
  EXPECT_FALSE(take_apart("top"));
  EXPECT_TRUE(fs::exists(dir_ / deep / "x.md"));
  EXPECT_FALSE(fs::exists(dir_ / "top" / "a.md"));
}
#endif

}  // namespace
}  // namespace tulvik::platform
