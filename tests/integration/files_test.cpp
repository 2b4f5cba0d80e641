#include "platform/files.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>

#include <gtest/gtest.h>

#include "platform/beneath.hpp"
#include "platform/replace.hpp"
#include "support/ended_process.hpp"
#include "support/file_helpers.hpp"
#ifndef _WIN32
#include "support/named_pipe.hpp"
#endif
#include "support/system_text.hpp"
#include "support/temp_dir.hpp"

namespace tulvik::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using tulvik::testing::read_text;
using tulvik::testing::set_last_write_time;

#ifdef _WIN32
const std::string kNoSuchFile = tulvik::testing::system_error_text(ERROR_FILE_NOT_FOUND);
unsigned this_process_id() { return static_cast<unsigned>(GetCurrentProcessId()); }
#else
constexpr std::string_view kNoSuchFile = "No such file or directory (os error 2)";
unsigned this_process_id() { return static_cast<unsigned>(getpid()); }
#endif

class Files : public ::testing::Test {
 protected:
#ifndef _WIN32
  void SetUp() override { umask(022); }
  mode_t mode_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(stat(path.c_str(), &st), 0);
    return st.st_mode & 07777;
  }
#endif
  void write(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }
  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(dir_.path())) out.push_back(entry.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  tulvik::testing::TempDir dir_;
};

#ifndef _WIN32

TEST_F(Files, LastWriteTimeHasNanosecondsAndDoesNotFollowLinks) {
  const UtcTime target_time = UtcTime(sys_days(2020y / May / 1)) + nanoseconds(123'456'789);
  const UtcTime link_time = UtcTime(sys_days(2024y / June / 2)) + nanoseconds(987);
  write(dir_ / "target", "x");
  fs::create_symlink(dir_ / "target", dir_ / "link");
  set_last_write_time(dir_ / "target", target_time);
  set_last_write_time(dir_ / "link", link_time);

  EXPECT_EQ(*platform::last_write_time(dir_ / "target"), target_time);
  EXPECT_EQ(*platform::last_write_time(dir_ / "link"), link_time);
  EXPECT_EQ(platform::last_write_time(dir_ / "missing").error(), "No such file or directory (os error 2)");
}

TEST_F(Files, CanonicalPathResolvesLinksAndDotDot) {
  fs::create_directories(dir_ / "real" / "sub");
  fs::create_directory_symlink(dir_ / "real", dir_ / "alias");
  auto base = canonical_path(dir_.path());
  ASSERT_TRUE(base.ok()) << base.error();
  EXPECT_EQ(*canonical_path(dir_ / "alias" / "sub" / ".." / "sub"), *base / "real" / "sub");
  EXPECT_EQ(canonical_path(dir_ / "alias" / "nothing").error(), "No such file or directory (os error 2)");
}

TEST_F(Files, OpenAppendOnlyCreatesOrAppendsAndIsNotInherited) {
  write(dir_ / "log", "old\n");
  fs::permissions(dir_ / "log", fs::perms(0666));
  for (const char* name : {"log", "new"}) {
    auto file = open_append_only(dir_ / name, fs::perms(0600));
    ASSERT_TRUE(file.ok()) << file.error();
    const int fd = static_cast<int>(file->native());
    ASSERT_EQ(::write(fd, "line\n", 5), 5);
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
    char c;
    EXPECT_LT(::read(fd, &c, 1), 0);  // write-only
  }
  EXPECT_EQ(read_text(dir_ / "log"), "old\nline\n");
  EXPECT_EQ(read_text(dir_ / "new"), "line\n");
  // A new file gets the mode whatever the umask allows; an existing one is narrowed to it.
  EXPECT_EQ(mode_of(dir_ / "new"), 0600u);
  EXPECT_EQ(mode_of(dir_ / "log"), 0600u);
  EXPECT_EQ(open_append_only(dir_ / "no" / "file", fs::perms(0600)).error(),
            "No such file or directory (os error 2)");
}

TEST_F(Files, CreateFoldersGivesTheModeToEachLevelItMakes) {
  fs::create_directories(dir_ / "old");
  fs::permissions(dir_ / "old", fs::perms(0755));
  ASSERT_TRUE(create_folders(dir_ / "old" / "a" / "b", fs::perms(0700)));
  EXPECT_EQ(mode_of(dir_ / "old"), 0755u);
  EXPECT_EQ(mode_of(dir_ / "old" / "a"), 0700u);
  EXPECT_EQ(mode_of(dir_ / "old" / "a" / "b"), 0700u);
  EXPECT_TRUE(create_folders(dir_ / "old" / "a" / "b", fs::perms(0700)));  // all there already

  write(dir_ / "file", "x");
  EXPECT_EQ(create_folders(dir_ / "file", fs::perms(0700)).error(), "Not a directory (os error 20)");
  EXPECT_EQ(create_folders(dir_ / "file" / "sub", fs::perms(0700)).error(), "Not a directory (os error 20)");
}

// In a child process: optionally close standard output first (so that the log file itself becomes
// descriptor 1), redirect both streams into the file, then run a shell that writes to both.
int redirect_and_run_shell(const fs::path& file, bool stdout_closed) {
  pid_t pid = fork();
  if (pid == 0) {
    if (stdout_closed) close(STDOUT_FILENO);
    auto opened = open_append_only(file, fs::perms(0644));
    if (!opened || !redirect_standard_streams(std::move(*opened))) _exit(3);
    execl("/bin/sh", "sh", "-c", "echo out; echo err >&2", nullptr);
    _exit(4);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return status;
}

TEST_F(Files, RedirectedStreamsReachChildProcesses) {
  EXPECT_EQ(redirect_and_run_shell(dir_ / "a.log", false), 0);
  EXPECT_EQ(read_text(dir_ / "a.log"), "out\nerr\n");
  EXPECT_EQ(redirect_and_run_shell(dir_ / "b.log", true), 0);
  EXPECT_EQ(read_text(dir_ / "b.log"), "out\nerr\n");
}

#endif

TEST_F(Files, ReadFile) {
  const std::string bytes("a\0b\xff\n", 5);
  write(dir_ / "data", bytes);
  EXPECT_EQ(*read_file(dir_ / "data"), bytes);
  std::string big(200'000, 'z');
  write(dir_ / "big", big);
  EXPECT_EQ(*read_file(dir_ / "big"), big);
  EXPECT_EQ(read_file(dir_ / "missing").error(), kNoSuchFile);
#ifdef _WIN32
  EXPECT_EQ(read_file(dir_.path()).error(), tulvik::testing::system_error_text(ERROR_ACCESS_DENIED));
#else
  EXPECT_EQ(read_file(dir_.path()).error(), "Is a directory (os error 21)");
#endif
}

// Two folders trade places in one step where the system can; where it cannot, nothing moves.
TEST_F(Files, ExchangeEntriesSwapsTwoFoldersOrMovesNothing) {
  fs::create_directories(dir_ / "a");
  fs::create_directories(dir_ / "b");
  write(dir_ / "a" / "x", "in a");
  write(dir_ / "b" / "y", "in b");
  Result<void> exchanged = exchange_entries(dir_ / "a", dir_ / "b");
#ifdef _WIN32
  ASSERT_FALSE(exchanged.ok());
  EXPECT_EQ(exchanged.error_kind(), ErrorKind::Unsupported);
  EXPECT_EQ(read_text(dir_ / "a" / "x"), "in a");
  EXPECT_EQ(read_text(dir_ / "b" / "y"), "in b");
#else
  ASSERT_TRUE(exchanged.ok()) << exchanged.error();
  EXPECT_EQ(read_text(dir_ / "a" / "y"), "in b");
  EXPECT_EQ(read_text(dir_ / "b" / "x"), "in a");
  Result<void> missing = exchange_entries(dir_ / "a", dir_ / "missing");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), kNoSuchFile);
  EXPECT_EQ(missing.error_kind(), ErrorKind::Other);
  EXPECT_EQ(read_text(dir_ / "a" / "y"), "in b");
#endif
}

TEST_F(Files, StagedFilesAppearOnlyWhenPlacedAndEachFailsAlone) {
  write(dir_ / "old.md", "old");
  fs::create_directories(dir_ / "folder.md" / "inner");
  auto stage = [&](const char* name, const std::string& text) {
    auto folder = open_folder(dir_.path());
    EXPECT_TRUE(folder.ok()) << folder.error();
    return stage_file(std::move(*folder), name, text, fs::perms(0644));
  };
  std::vector<StagedReplacement> staged;
  for (const char* name : {"old.md", "new.md", "folder.md"}) {
    auto file = stage(name, std::string("new ") + name);
    ASSERT_TRUE(file.ok()) << file.error();
    staged.push_back({std::move(*file), see_file_beneath(dir_.path(), dir_ / name), false});
  }
  {
    auto dropped = stage("dropped.md", "never placed");
    ASSERT_TRUE(dropped.ok()) << dropped.error();
  }
  // Staged content waits beside its file; a dropped one is gone.
  EXPECT_EQ(read_text(dir_ / "old.md"), "old");
  EXPECT_FALSE(fs::exists(dir_ / "new.md"));
  EXPECT_EQ(names().size(), 5u);

  auto outcomes = replace_staged_files(staged, [](const fs::path&) { return fs::path("copy.md"); });
  EXPECT_TRUE(staged.empty());
  ASSERT_EQ(outcomes.size(), 3u);
  EXPECT_TRUE(outcomes[0].ok()) << outcomes[0].error();
  EXPECT_TRUE(outcomes[1].ok()) << outcomes[1].error();
  EXPECT_FALSE(outcomes[2].ok());  // a file cannot replace a folder
  EXPECT_EQ(read_text(dir_ / "old.md"), "new old.md");
  EXPECT_EQ(read_text(dir_ / "new.md"), "new new.md");
  EXPECT_TRUE(fs::is_directory(dir_ / "folder.md" / "inner"));
  EXPECT_EQ(names(), (std::vector<std::string>{"folder.md", "new.md", "old.md"}));
}

// A staged file replaces only the file decided on: one saved before the look stays and the staged one
// is dropped; one saved between the look and the step (`checked`) is kept under the displaced name on
// POSIX, where the step exchanges the two, and cannot be saved at all on Windows, where the file is
// held from the look to the step.
TEST_F(Files, StagedReplacementsReplaceOnlyTheFileDecidedOn) {
  const fs::path root = dir_.path();
  // An editor's save: a new file renamed over the note.
  auto save = [&](const fs::path& name, const std::string& text) {
    write(dir_ / "editor.tmp", text);
    std::error_code error;
    fs::rename(dir_ / "editor.tmp", dir_ / name, error);
    if (error) fs::remove(dir_ / "editor.tmp");
    return !error;
  };
  for (const char* name : {"same.md", "saved-before.md", "saved-between.md", "kept.md"}) write(dir_ / name, "old");
  fs::create_directories(dir_ / "folder.md");
  struct Case {
    const char* name;
    bool keep_replaced;
    std::function<void()> before;  // after the decision, before the replacement
  };
  const std::vector<Case> cases{
      {"same.md", false, {}},
      {"saved-before.md", false, [&] { EXPECT_TRUE(save("saved-before.md", "user")); }},
      {"saved-between.md", false, {}},
      {"kept.md", true, {}},
      {"new.md", false, {}},
      {"appeared.md", false, [&] { write(dir_ / "appeared.md", "user"); }},
      {"folder.md", false, {}},
  };
  std::vector<StagedReplacement> replacements;
  for (const Case& c : cases) {
    SeenFile decided = see_file_beneath(root, root / c.name);
    auto folder = open_folder(root);
    ASSERT_TRUE(folder.ok()) << folder.error();
    auto staged = stage_file(std::move(*folder), c.name, "download", fs::perms(0644));
    ASSERT_TRUE(staged.ok()) << staged.error();
    replacements.push_back({std::move(*staged), decided, c.keep_replaced});
    if (c.before) c.before();
  }
  bool saved_between = false;
  auto copy_name = [](const fs::path& name) { return fs::path(name.string() + ".copy"); };
  auto outcomes = replace_staged_files(replacements, copy_name, [&](const fs::path& name) {
    if (name == "saved-between.md") saved_between = save(name, "user");
  });
  ASSERT_EQ(outcomes.size(), cases.size());
  auto outcome = [&](size_t k) { return outcomes[k].ok() ? static_cast<int>(*outcomes[k]) : -1; };

  EXPECT_EQ(outcome(0), static_cast<int>(Replacement::Replaced));
  EXPECT_EQ(read_text(dir_ / "same.md"), "download");
  EXPECT_EQ(outcome(1), static_cast<int>(Replacement::Kept));
  EXPECT_EQ(read_text(dir_ / "saved-before.md"), "user");
  EXPECT_EQ(read_text(dir_ / "saved-between.md"), "download");
#ifdef _WIN32
  EXPECT_FALSE(saved_between);
  EXPECT_EQ(outcome(2), static_cast<int>(Replacement::Replaced));
#else
  EXPECT_TRUE(saved_between);
  EXPECT_EQ(outcome(2), static_cast<int>(Replacement::Displaced));
  EXPECT_EQ(read_text(dir_ / "saved-between.md.copy"), "user");
#endif
  EXPECT_EQ(outcome(3), static_cast<int>(Replacement::Replaced));
  EXPECT_EQ(read_text(dir_ / "kept.md"), "download");
  EXPECT_EQ(read_text(dir_ / "kept.md.copy"), "old");
  EXPECT_EQ(outcome(4), static_cast<int>(Replacement::Replaced));
  EXPECT_EQ(read_text(dir_ / "new.md"), "download");
  EXPECT_EQ(outcome(5), static_cast<int>(Replacement::Kept));
  EXPECT_EQ(read_text(dir_ / "appeared.md"), "user");
  EXPECT_EQ(outcome(6), -1);  // a folder is never replaced
  EXPECT_TRUE(fs::is_directory(dir_ / "folder.md"));
  std::vector<std::string> expected{"appeared.md", "folder.md", "kept.md", "kept.md.copy", "new.md",
                                    "same.md", "saved-before.md", "saved-between.md"};
#ifndef _WIN32
  expected.push_back("saved-between.md.copy");
#endif
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names(), expected);
}

// A folder below a root: missing levels are made on the way, files land in it and are read from it;
// a path that does not lie below the root is refused whole.
TEST_F(Files, FoldersBelowARootAreMadeAndUsedInPlace) {
  const fs::path root = dir_ / "root";
  fs::create_directories(root);
  auto folder = open_folder_beneath(root, root / "a" / "b", fs::perms(0755));
  ASSERT_TRUE(folder.ok()) << folder.error();
  ASSERT_TRUE(folder->has_value());
  ASSERT_TRUE(write_file_atomic(std::move(**folder), "x.md", "x", fs::perms(0644)).ok());
  EXPECT_EQ(read_text(root / "a" / "b" / "x.md"), "x");
  EXPECT_EQ(*read_file_beneath(root, root / "a" / "b" / "x.md"), std::optional<std::string>("x"));
  EXPECT_EQ(read_file_beneath(root, root / "a" / "missing.md").error(), kNoSuchFile);

  for (const fs::path& outside : {dir_ / "beside", root / ".." / "beside", fs::path("relative")}) {
    auto refused = open_folder_beneath(root, outside, fs::perms(0755));
    ASSERT_TRUE(refused.ok()) << refused.error();
    EXPECT_FALSE(refused->has_value()) << outside;
  }
  EXPECT_EQ(names(), std::vector<std::string>{"root"});
}

// A folder below a root lists its entries as they are, and entries below it are removed within the
// root.
TEST_F(Files, EntriesBelowARootAreListedAndRemoved) {
  const fs::path root = dir_ / "root";
  fs::create_directories(root / "a" / "empty");
  write(root / "a" / "x.md", "x");
  auto listed = list_folder_beneath(root, root / "a");
  ASSERT_TRUE(listed.ok() && listed->has_value()) << (listed.ok() ? "outside" : listed.error());
  std::map<std::string, EntryType> types;
  for (const FolderEntry& entry : **listed) types[entry.name.string()] = entry.info.type;
  EXPECT_EQ(types, (std::map<std::string, EntryType>{{"empty", EntryType::Folder}, {"x.md", EntryType::File}}));
  auto info = entry_info_beneath(root, root / "a" / "x.md");
  ASSERT_TRUE(info.ok() && info->has_value());
  EXPECT_EQ((*info)->type, EntryType::File);
  EXPECT_EQ((*info)->size, 1u);
  EXPECT_FALSE(entry_info_beneath(root, root / "a" / "missing.md").ok());

  fs::create_directories(root / "b" / "c");
  write(root / "b" / "c" / "y.md", "y");
  for (const fs::path& entry : {root / "b" / "c" / "y.md", root / "a" / "empty"}) {
    auto removed = remove_beneath(root, entry);
    ASSERT_TRUE(removed.ok() && *removed) << entry;
    EXPECT_FALSE(fs::exists(entry)) << entry;
  }
  EXPECT_FALSE(remove_beneath(root, root / "b").ok());  // a folder that is not empty stays
  EXPECT_TRUE(fs::is_directory(root / "b" / "c"));
  EXPECT_EQ(names(), std::vector<std::string>{"root"});
}

// A path deeper than the bound is refused before anything is made.
TEST_F(Files, APathBelowARootDeeperThanTheBoundIsRefusedBeforeAnythingIsMade) {
  const fs::path root = dir_ / "root";
  fs::create_directories(root);
  fs::path deep = root;
  for (int level = 0; level < 1100; ++level) deep /= "d";
  auto error_of = [](const auto& result) { return result.ok() ? std::string("no error") : result.error(); };
  EXPECT_EQ(error_of(open_folder_beneath(root, deep, fs::perms(0755))), kPathTooDeep);
  EXPECT_EQ(error_of(read_file_beneath(root, deep / "x.md")), kPathTooDeep);
  EXPECT_EQ(error_of(list_folder_beneath(root, deep)), kPathTooDeep);
  EXPECT_EQ(error_of(remove_beneath(root, deep / "x.md")), kPathTooDeep);
  EXPECT_TRUE(fs::is_empty(root));
}

#ifndef _WIN32

// Links on the way count by where they lead: inside the root they are followed, whether absolute or
// relative; out of it (also by "..", also dangling) the walk is refused and nothing is made outside.
TEST_F(Files, ALinkOnTheWayBelowARootIsFollowedOnlyWhileItStaysInside) {
  const fs::path root = dir_ / "root";
  fs::create_directories(root / "real");
  fs::create_directories(dir_ / "outside");
  write(dir_ / "outside" / "secret.md", "secret");
  write(root / "real" / "note.md", "note");
  fs::create_directory_symlink(root / "real", root / "absolute");
  fs::create_directory_symlink(fs::path("real") / ".." / "real", root / "relative");
  fs::create_directory_symlink(dir_ / "outside", root / "out");
  fs::create_directory_symlink(fs::path("..") / "outside", root / "up");
  fs::create_directory_symlink(dir_ / "outside" / "new", root / "dangling");
  fs::create_symlink(root / "real" / "note.md", root / "real" / "alias.md");
  fs::create_symlink(dir_ / "outside" / "secret.md", root / "real" / "secret.md");
  write(root / "file", "a file where a folder belongs");

  for (const char* inside : {"absolute/sub", "relative/sub"}) {
    auto folder = open_folder_beneath(root, root / inside, fs::perms(0755));
    ASSERT_TRUE(folder.ok() && folder->has_value()) << inside;
  }
  EXPECT_TRUE(fs::is_directory(root / "real" / "sub"));
  EXPECT_EQ(*read_file_beneath(root, root / "relative" / "alias.md"), std::optional<std::string>("note"));

  for (const char* outside : {"out", "out/sub", "up/sub", "dangling", "real/../../outside"}) {
    auto refused = open_folder_beneath(root, root / outside, fs::perms(0755));
    ASSERT_TRUE(refused.ok()) << outside << ": " << refused.error();
    EXPECT_FALSE(refused->has_value()) << outside;
  }
  for (const char* outside : {"out/secret.md", "real/secret.md"}) {
    auto refused = read_file_beneath(root, root / outside);
    ASSERT_TRUE(refused.ok()) << outside << ": " << refused.error();
    EXPECT_FALSE(refused->has_value()) << outside;
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "outside"), {}), 1);
  EXPECT_EQ(open_folder_beneath(root, root / "file" / "sub", fs::perms(0755)).error(),
            "Not a directory (os error 20)");
}

// What is done in an opened folder stays there when a link takes the folder's place afterwards.
TEST_F(Files, AFolderSwappedForALinkAfterTheWalkDoesNotRedirectTheWrite) {
  const fs::path root = dir_ / "root";
  fs::create_directories(root / "sub");
  fs::create_directories(dir_ / "outside");
  auto folder = open_folder_beneath(root, root / "sub", fs::perms(0755));
  ASSERT_TRUE(folder.ok() && folder->has_value());
  fs::rename(root / "sub", root / "moved");
  fs::create_directory_symlink(dir_ / "outside", root / "sub");

  ASSERT_TRUE(write_file_atomic(std::move(**folder), "x.md", "x", fs::perms(0644)).ok());
  EXPECT_EQ(read_text(root / "moved" / "x.md"), "x");
  EXPECT_TRUE(fs::is_empty(dir_ / "outside"));
}

// In a link's target "." is the link's own folder and ".." the one above it, as the system has it:
// sub/l -> ./../other leads to other, and nothing is made in sub.
TEST_F(Files, DotAndDotDotInALinkTargetBelowARootAreResolvedAsTheSystemDoes) {
  const fs::path root = dir_ / "root";
  fs::create_directories(root / "sub");
  fs::create_directories(root / "other");
  const char* targets[] = {"./../other", "../other", "./.././other/.", "../sub/./../other", "."};
  for (size_t i = 0; i < std::size(targets); ++i) {
    const fs::path link = root / "sub" / ("l" + std::to_string(i));
    fs::create_directory_symlink(targets[i], link);
    const fs::path system_target = fs::canonical(link);
    auto folder = open_folder_beneath(root, link, fs::perms(0755));
    ASSERT_TRUE(folder.ok() && folder->has_value()) << targets[i];
    const std::string name = std::to_string(i) + ".md";
    ASSERT_TRUE(write_file_atomic(std::move(**folder), name, targets[i], fs::perms(0644)).ok());
    EXPECT_EQ(read_text(system_target / name), targets[i]);
    EXPECT_EQ(*read_file_beneath(root, link / name), std::optional<std::string>(targets[i]));
  }
  EXPECT_FALSE(fs::exists(root / "sub" / "other"));
  fs::create_directory_symlink("./../..", root / "sub" / "up");
  auto refused = open_folder_beneath(root, root / "sub" / "up" / "x", fs::perms(0755));
  ASSERT_TRUE(refused.ok() && !refused->has_value());
  EXPECT_EQ(names(), std::vector<std::string>{"root"});
}

// The soft limit of open descriptors lowered to `count` while the object lives.
class DescriptorLimit {
 public:
  explicit DescriptorLimit(rlim_t count) {
    getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit lowered = saved_;
    lowered.rlim_cur = count;
    setrlimit(RLIMIT_NOFILE, &lowered);
  }
  ~DescriptorLimit() { setrlimit(RLIMIT_NOFILE, &saved_); }

 private:
  rlimit saved_{};
};

// A walk holds the root and the folder it stands in, not one descriptor per level: a path as deep as
// the bound is made, written, read and listed with a few descriptors to spare.
TEST_F(Files, AWalkAsDeepAsTheBoundHoldsOnlyTwoFoldersOpen) {
  const fs::path root = dir_ / "root";
  fs::create_directories(root);
  fs::path deep = root;
  for (size_t level = 1; level < kMaxDepth; ++level) deep /= "d";
  DescriptorLimit limit(32);
  auto folder = open_folder_beneath(root, deep, fs::perms(0755));
  ASSERT_TRUE(folder.ok() && folder->has_value()) << (folder.ok() ? "outside" : folder.error());
  ASSERT_TRUE(write_file_atomic(std::move(**folder), "x.md", "deep", fs::perms(0644)).ok());
  EXPECT_EQ(*read_file_beneath(root, deep / "x.md"), std::optional<std::string>("deep"));
  auto listed = list_folder_beneath(root, deep);
  ASSERT_TRUE(listed.ok() && listed->has_value());
  ASSERT_EQ((*listed)->size(), 1u);
  EXPECT_EQ((*listed)->front().name, "x.md");
  // A link back up the whole way: each step back walks the folders above again, one at a time.
  fs::path up;
  for (size_t level = 1; level < kMaxDepth; ++level) up /= "..";
  fs::create_directory_symlink(up / "d", deep / "top");
  auto info = entry_info_beneath(root, deep / "top");
  ASSERT_TRUE(info.ok() && info->has_value()) << (info.ok() ? "outside" : info.error());
  EXPECT_EQ((*info)->type, EntryType::Folder);
}

// A pipe, a device or a socket named like a file is not read, and opening it never waits: a pipe
// without a writer, also through a link.
TEST_F(Files, OnlyRegularFilesBelowARootAreReadAndOpeningNeverWaits) {
  const fs::path root = dir_ / "root";
  fs::create_directories(root);
  const fs::path pipe = root / "pipe.md";
  tulvik::testing::make_named_pipe(pipe);
  fs::create_symlink("pipe.md", root / "link.md");
  for (const char* name : {"pipe.md", "link.md"}) {
    std::optional<Result<std::optional<std::string>>> read;
    EXPECT_TRUE(tulvik::testing::ends_without_a_writer(pipe, [&] { read = read_file_beneath(root, root / name); }))
        << name;
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->ok() ? "read" : read->error(), kNotRegularFile) << name;
    auto info = entry_info_beneath(root, root / name);
    ASSERT_TRUE(info.ok() && info->has_value());
    EXPECT_EQ((*info)->type, EntryType::Other);
  }
  EXPECT_EQ(read_file_beneath(root, root).error(), "Is a directory (os error 21)");
}

TEST_F(Files, WriteFileAtomicReplacesContentAndKeepsExistingMode) {
  const fs::path file = dir_ / "auth.json";
  ASSERT_TRUE(write_file_atomic(file, "first", fs::perms(0600)).ok());
  EXPECT_EQ(read_text(file), "first");
  EXPECT_EQ(mode_of(file), 0600u);

  chmod(file.c_str(), 0640);
  ASSERT_TRUE(write_file_atomic(file, "second, longer", fs::perms(0600)).ok());
  EXPECT_EQ(read_text(file), "second, longer");
  EXPECT_EQ(mode_of(file), 0640u);

  ASSERT_TRUE(write_file_atomic(file, "", fs::perms(0600)).ok());
  EXPECT_EQ(read_text(file), "");
  EXPECT_EQ(names(), std::vector<std::string>{"auth.json"});
}

TEST_F(Files, WriteFileAtomicFailureLeavesNothingBehind) {
  // The rename cannot replace a folder: the temporary file must go and the folder must stay.
  fs::create_directories(dir_ / "taken" / "inner");
  auto result = write_file_atomic(dir_ / "taken", "data", fs::perms(0644));
  EXPECT_EQ(result.ok() ? "ok" : result.error(), "Is a directory (os error 21)");
  EXPECT_EQ(names(), std::vector<std::string>{"taken"});
  EXPECT_TRUE(fs::is_directory(dir_ / "taken" / "inner"));

  auto missing = write_file_atomic(dir_ / "no" / "file", "data", fs::perms(0644));
  EXPECT_EQ(missing.ok() ? "ok" : missing.error(), "No such file or directory (os error 2)");
}

TEST_F(Files, WriteFileAtomicGivesUpWhenEveryTemporaryNameIsTaken) {
  // A NUL byte cuts every temporary name short at the same place: the first write takes that name
  // (and renames it onto itself), so the second finds it taken however often it counts on.
  const fs::path cut(std::string("nul\0.md", 7));
  ASSERT_TRUE(write_file_atomic(dir_ / cut, "first", fs::perms(0644)).ok());
  auto second = write_file_atomic(dir_ / cut, "second", fs::perms(0644));
  EXPECT_EQ(second.ok() ? "ok" : second.error(), "File exists (os error 17)");
  EXPECT_EQ(read_text(dir_ / "nul"), "first");
}

#endif

// Leftovers of the program's own writes: "<name>.tmp-<pid>-<n>". Only those of ended processes go.
TEST_F(Files, RemoveStaleTemporaryTakesOnlyLeftoversOfEndedProcesses) {
  const std::string ended = std::to_string(tulvik::testing::ended_process_id());
  const std::string self = std::to_string(this_process_id());
  const std::string stale[] = {"auth.json.tmp-" + ended + "-0", "a.md.tmp-1-2.tmp-" + ended + "-17"};
  const std::string kept[] = {
      "auth.json.tmp-" + self + "-3",  // this process is alive, maybe in the middle of that write
      "auth.json.tmp-" + ended,        "auth.json.tmp-" + ended + "-",  "auth.json.tmp-" + ended + "-x",
      "auth.json.tmp-0" + ended + "-1", "auth.json.tmp-+" + ended + "-1", "auth.json.tmp-" + ended + "-1.bak",
      ".tmp-" + ended + "-1",          "auth.json.tmp-0-1",             "auth.json.tmp-99999999999-1",
      "auth.json.TMP-" + ended + "-1", "auth.json.tmp." + ended + "-1",
  };
  for (const std::string& name : stale) write(dir_ / name, "token");
  for (const std::string& name : kept) write(dir_ / name, "token");
  // A folder and a link of that shape are not files the writes leave behind.
  const std::string folder = "d.tmp-" + ended + "-0";
  fs::create_directory(dir_ / folder);
#ifndef _WIN32
  const std::string link = "l.tmp-" + ended + "-0";
  fs::create_symlink(dir_ / kept[0], dir_ / link);
#endif

  for (const auto& entry : fs::directory_iterator(dir_.path())) remove_stale_temporary(entry.path());

  std::vector<std::string> expected(std::begin(kept), std::end(kept));
  expected.push_back(folder);
#ifndef _WIN32
  expected.push_back(link);
#endif
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names(), expected);
}

TEST_F(Files, RemoveStaleTemporariesOfAFileTakesOnlyThatFilesLeftovers) {
  const std::string ended = std::to_string(tulvik::testing::ended_process_id());
  for (const std::string& name :
       {std::string("kv.json"), "kv.json.tmp-" + ended + "-4", "kv.json.tmp-" + ended + "-5",
        "kv.json.old.tmp-" + ended + "-0", "other.json.tmp-" + ended + "-0",
        "kv.json.tmp-" + std::to_string(this_process_id()) + "-1"}) {
    write(dir_ / name, "x");
  }
  remove_stale_temporaries_of(dir_ / "kv.json");
  EXPECT_EQ(names(), (std::vector<std::string>{"kv.json", "kv.json.old.tmp-" + ended + "-0",
                                               "kv.json.tmp-" + std::to_string(this_process_id()) + "-1",
                                               "other.json.tmp-" + ended + "-0"}));
  remove_stale_temporaries_of(dir_ / "no" / "kv.json");  // a folder that cannot be read is passed over
}

// A folder found without leftovers is not listed again while it stays as it was; one made there later
// changes the folder, and the next call takes it.
TEST_F(Files, RemoveStaleTemporariesOfAFileFindsLeftoversMadeAfterAQuietListing) {
  const std::string ended = std::to_string(tulvik::testing::ended_process_id());
  write(dir_ / "kv.json", "x");
  set_last_write_time(dir_.path(), utc_now() - minutes(1));
  remove_stale_temporaries_of(dir_ / "kv.json");
  remove_stale_temporaries_of(dir_ / "kv.json");
  write(dir_ / ("kv.json.tmp-" + ended + "-0"), "x");
  remove_stale_temporaries_of(dir_ / "kv.json");
  EXPECT_EQ(names(), (std::vector<std::string>{"kv.json"}));
}

TEST(CurrentProcessId, IsThisProcess) { EXPECT_EQ(current_process_id(), this_process_id()); }

#ifdef _WIN32
TEST_F(Files, LastWriteTimeHasTheSystemsTicksOf100Nanoseconds) {
  const UtcTime time = UtcTime(sys_days(2020y / May / 1)) + nanoseconds(123'456'700);
  write(dir_ / "target", "x");
  set_last_write_time(dir_ / "target", time);
  EXPECT_EQ(*platform::last_write_time(dir_ / "target"), time);
  EXPECT_EQ(platform::last_write_time(dir_ / "missing").error(), kNoSuchFile);
}

// Wine refuses to replace a name that a reader holds open, as Windows did before renames with POSIX
// semantics; the write then fails and leaves the old file as it was.
TEST_F(Files, WriteFileAtomicReplacesAFileThatIsOpenForReading) {
  const fs::path file = dir_ / "auth.json";
  ASSERT_TRUE(write_file_atomic(file, "old", fs::perms(0600)).ok());
  HANDLE reader = CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(reader, INVALID_HANDLE_VALUE);
  auto replaced = write_file_atomic(file, "new", fs::perms(0600));
  char buffer[8];
  DWORD n = 0;
  EXPECT_TRUE(ReadFile(reader, buffer, sizeof buffer, &n, nullptr));
  CloseHandle(reader);
  EXPECT_EQ(std::string(buffer, n), "old");  // the reader keeps what it opened
  if (tulvik::testing::running_under_wine()) {
    ASSERT_FALSE(replaced.ok());
    EXPECT_EQ(replaced.error(), tulvik::testing::system_error_text(ERROR_ACCESS_DENIED));
    EXPECT_EQ(read_text(file), "old");
  } else {
    ASSERT_TRUE(replaced.ok()) << replaced.error();
    EXPECT_EQ(read_text(file), "new");
  }
  EXPECT_EQ(names(), std::vector<std::string>{"auth.json"});
}

TEST_F(Files, CanonicalPathIsTheFinalPathInTheExtendedLengthForm) {
  fs::create_directories(dir_ / "real" / "sub");
  auto base = canonical_path(dir_.path());
  ASSERT_TRUE(base.ok()) << base.error();
  EXPECT_TRUE(base->native().starts_with(L"\\\\?\\")) << base->string();
  EXPECT_EQ(*canonical_path(dir_ / "real" / ".." / "real" / "sub"), *base / "real" / "sub");
  EXPECT_EQ(canonical_path(dir_ / "nothing").error(), kNoSuchFile);
}

TEST_F(Files, OpenAppendOnlyAppendsAndCreateFoldersMakesEveryLevel) {
  write(dir_ / "log", "old\n");
  {
    auto file = open_append_only(dir_ / "log", fs::perms(0600));
    ASSERT_TRUE(file.ok()) << file.error();
    DWORD n = 0;
    EXPECT_TRUE(WriteFile(reinterpret_cast<HANDLE>(file->native()), "line\n", 5, &n, nullptr));
    char c;
    EXPECT_FALSE(ReadFile(reinterpret_cast<HANDLE>(file->native()), &c, 1, &n, nullptr));  // write-only
  }
  EXPECT_EQ(read_text(dir_ / "log"), "old\nline\n");

  ASSERT_TRUE(create_folders(dir_ / "a" / "b" / "c", fs::perms(0700)).ok());
  EXPECT_TRUE(fs::is_directory(dir_ / "a" / "b" / "c"));
  EXPECT_TRUE(create_folders(dir_ / "a" / "b", fs::perms(0700)).ok());  // all there already
  EXPECT_EQ(create_folders(dir_ / "log", fs::perms(0700)).error(), tulvik::testing::system_error_text(ERROR_DIRECTORY));
}
#endif

}  // namespace
}  // namespace tulvik::platform
