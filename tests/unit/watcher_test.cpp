#include "platform/watcher.hpp"

#include <algorithm>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "support/file_helpers.hpp"
#include "support/system_text.hpp"
#include "support/temp_dir.hpp"
#include "support/wait_until.hpp"

namespace tulvik::platform {
namespace {

namespace fs = std::filesystem;
using testing::write_text;

struct Seen {
  FsEventKind kind;
  fs::path path;
  bool operator==(const Seen&) const = default;
};

class Watcher : public ::testing::Test {
 protected:
  void SetUp() override {
    auto created = FsWatcher::create([this](const Result<FsEvent>& outcome) { record(outcome); });
    ASSERT_TRUE(created) << created.error();
    watcher = std::move(*created);
    ASSERT_TRUE(watcher->watch_recursive(root.path()));
  }

  void record(const Result<FsEvent>& outcome) {
    std::lock_guard lock(mutex);
    callback_threads.push_back(std::this_thread::get_id());
    if (!outcome) {
      errors.push_back(outcome.error());
      return;
    }
    for (const fs::path& path : outcome->paths) seen.push_back({outcome->kind, path});
  }

  bool has(const Seen& event) {
    std::lock_guard lock(mutex);
    return std::find(seen.begin(), seen.end(), event) != seen.end();
  }
  bool wait_for(FsEventKind kind, const fs::path& path) {
    return testing::wait_until([&] { return has({kind, path}); });
  }
  bool saw_anything_below(const fs::path& folder) {
    std::lock_guard lock(mutex);
    return std::any_of(seen.begin(), seen.end(),
                       [&](const Seen& event) { return event.path.native().starts_with(folder.native()); });
  }

  testing::TempDir root;
  std::mutex mutex;
  std::vector<Seen> seen;
  std::vector<std::string> errors;
  std::vector<std::thread::id> callback_threads;
  std::unique_ptr<FsWatcher> watcher;  // last: stopped before what its callback uses goes away
};

TEST_F(Watcher, ReportsCreationModificationRemovalAndMetadataOnItsOwnThread) {
  const fs::path file = root / "a.md";
  write_text(file, "one");
  ASSERT_TRUE(wait_for(FsEventKind::Create, file));
  ASSERT_TRUE(wait_for(FsEventKind::Modify, file));
  fs::permissions(file, fs::perms::owner_read, fs::perm_options::replace);
  ASSERT_TRUE(wait_for(FsEventKind::Other, file));
#ifdef _WIN32
  fs::permissions(file, fs::perms::owner_all);  // a read-only file cannot be deleted on Windows
#endif
  fs::remove(file);
  ASSERT_TRUE(wait_for(FsEventKind::Remove, file));

  std::lock_guard lock(mutex);
  EXPECT_TRUE(errors.empty());
  for (std::thread::id id : callback_threads) EXPECT_NE(id, std::this_thread::get_id());
}

TEST_F(Watcher, FoldersMadeLaterAreWatchedAndWhatTheyHoldAtOnceIsReported) {
  fs::create_directories(root / "x" / "y" / "z");
  write_text(root / "x" / "y" / "z" / "n.md", "at once");
  ASSERT_TRUE(wait_for(FsEventKind::Create, root / "x"));
  ASSERT_TRUE(wait_for(FsEventKind::Create, root / "x" / "y" / "z" / "n.md"));
  write_text(root / "x" / "y" / "z" / "later.md", "later");
  ASSERT_TRUE(wait_for(FsEventKind::Modify, root / "x" / "y" / "z" / "later.md"));

  // A folder tree moved in from outside.
  testing::TempDir outside;
  fs::create_directories(outside / "tree" / "sub");
  write_text(outside / "tree" / "sub" / "m.md", "moved");
  fs::rename(outside / "tree", root / "tree");
  const fs::path moved = root / "tree" / "sub" / "m.md";
  ASSERT_TRUE(wait_for(FsEventKind::Create, moved));
  // Wine starts watching the folders of a tree moved in a moment after the move, so on a busy machine
  // an edit right after it goes unseen there; it is repeated until one is seen. Windows and inotify
  // report the first.
  if (testing::running_under_wine()) {
    ASSERT_TRUE(testing::wait_until([&] {
      write_text(moved, "edited");
      return has({FsEventKind::Modify, moved});
    }));
    return;
  }
  write_text(moved, "edited");
  ASSERT_TRUE(wait_for(FsEventKind::Modify, moved));
}

TEST_F(Watcher, RenamesAreARemovalAndACreationAndRenamedFoldersReportTheirNewPaths) {
  write_text(root / "a.md", "a");
  fs::create_directories(root / "old" / "inner");
  ASSERT_TRUE(wait_for(FsEventKind::Create, root / "old" / "inner"));
  fs::rename(root / "a.md", root / "b.md");
  ASSERT_TRUE(wait_for(FsEventKind::Remove, root / "a.md"));
  ASSERT_TRUE(wait_for(FsEventKind::Create, root / "b.md"));

  fs::rename(root / "old", root / "new");
  write_text(root / "new" / "inner" / "c.md", "c");
  // Wine's record of the names lags behind the rename: it reports a change inside a renamed folder under
  // the folder's old name as well, or under a busy machine only there. Windows and inotify do not.
  if (testing::running_under_wine()) {
    ASSERT_TRUE(testing::wait_until([&] {
      return has({FsEventKind::Create, root / "new" / "inner" / "c.md"}) ||
             has({FsEventKind::Create, root / "old" / "inner" / "c.md"});
    }));
    return;
  }
  ASSERT_TRUE(wait_for(FsEventKind::Create, root / "new" / "inner" / "c.md"));
  EXPECT_FALSE(saw_anything_below(root / "old" / "inner" / "c.md"));
}

#ifndef _WIN32
TEST_F(Watcher, LinksBelowTheFolderAreNotFollowed) {
  testing::TempDir outside;
  fs::create_directory_symlink(outside.path(), root / "link");
  ASSERT_TRUE(wait_for(FsEventKind::Create, root / "link"));
  write_text(outside / "o.md", "outside");
  // Events arrive in order: once the later change inside is seen, the outside one would have been too.
  write_text(root / "marker.md", "inside");
  ASSERT_TRUE(wait_for(FsEventKind::Modify, root / "marker.md"));
  EXPECT_FALSE(saw_anything_below(root / "link" / ""));
}
#endif

TEST(WatcherStart, WatchingAFolderThatDoesNotExistFailsWithTheFolderAndTheSystemText) {
  testing::TempDir root;
  auto watcher = FsWatcher::create([](const Result<FsEvent>&) {});
  ASSERT_TRUE(watcher);
  auto watched = (*watcher)->watch_recursive(root / "missing");
  ASSERT_FALSE(watched);
#ifdef _WIN32
  EXPECT_EQ(watched.error(), (root / "missing").string() + ": " + testing::system_error_text(2));
#else
  EXPECT_EQ(watched.error(), (root / "missing").string() + ": No such file or directory (os error 2)");
#endif
}

}  // namespace
}  // namespace tulvik::platform
