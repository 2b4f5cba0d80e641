/*
 * Checks how edits below the shared root are collected and then sent to the web service. Watcher
 * events feed a PendingChanges, which hands a path out once it has been quiet. The push then looks
 * that path up in the shared index, patching a listed file and posting an unlisted one. Most
 * SharedPush tests call the push directly and judge it by the requests received, the files on disk
 * and the exact stderr text. The index is global, so the fixture fills it before each test and
 * empties it afterwards.
 */
#include "features/shared_sync/shared_sync_push.hpp"

#include <algorithm>
#include <memory>
#include <stop_token>
#include <thread>

#include <gtest/gtest.h>

#include "features/shared_sync/shared_sync_index.hpp"
#include "support/file_helpers.hpp"
#include "support/named_pipe.hpp"
#include "support/rfc3339.hpp"
#include "support/stderr_capture.hpp"
#include "support/sync_fixture.hpp"
#include "support/wait_until.hpp"

namespace tulvik {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using platform::FsEvent;
using platform::FsEventKind;
using testing::read_text;
using Clock = PendingChanges::Clock;
using Paths = std::vector<fs::path>;

// Used both for the index entry and for the file on the web service, so that an update is accepted
// by default. A test that wants a refusal puts an earlier time in the index.
constexpr const char* kPulledAt = "2026-03-01T10:00:00+00:00";

Paths sorted(Paths paths) {
  std::sort(paths.begin(), paths.end());
  return paths;
}

// Floored to whole seconds, the unit of the number in a conflict copy's name, so that the two can
// be compared directly.
int64_t unix_seconds() {
  return std::chrono::floor<std::chrono::seconds>(utc_now()).time_since_epoch().count();
}

TEST(PendingChanges, OnlyCreatedOrModifiedMarkdownFilesAreRecorded) {
  PendingChanges pending;
  // Only the name decides, as none of these paths needs to exist. The extension is matched by
  // case, so notes.MD is dropped; .md is a bare dot name without an extension; and x.conflict-.md
  // counts as a conflict copy even without a number. A folder called folder.md gets through and is
  // left for the push to refuse.
  on_shared_fs_event(pending, FsEvent{FsEventKind::Create,
                                      {"/s/notes.md", "/s/notes.MD", "/s/notes.txt", "/s/.md",
                                       "/s/a.conflict-1.md", "/s/x.conflict-.md", "/s/folder.md"}});
  on_shared_fs_event(pending, FsEvent{FsEventKind::Modify, {"/s/b.md"}});
  // Removing b.md does not withdraw the change recorded for it just before, so it is still handed
  // out below.
  on_shared_fs_event(pending, FsEvent{FsEventKind::Remove, {"/s/c.md", "/s/b.md"}});
  on_shared_fs_event(pending, FsEvent{FsEventKind::Other, {"/s/d.md"}});
  testing::StderrCapture log;
  on_shared_fs_event(pending, Error{"event queue overflowed"});

  // The caller passes the time in, so asking an hour ahead makes every record quiet without a
  // sleep.
  EXPECT_EQ(sorted(pending.take_quiet(Clock::now() + std::chrono::hours(1), std::chrono::seconds(2))),
            (Paths{"/s/b.md", "/s/folder.md", "/s/notes.md"}));
  EXPECT_EQ(log.text(), "[shared-sync] watcher error: event queue overflowed\n");
}

TEST(PendingChanges, AFileIsTakenOnceItHasBeenQuietForTheWholePeriod) {
  PendingChanges pending;
  const Clock::time_point t0 = Clock::now();
  const auto quiet = std::chrono::seconds(2);
  // Each record of a path restarts its period. The last one is at 600 ms, so with 2 s of quiet the
  // file is due at 2600 ms: at 2599 ms nothing is taken, at exactly 2600 ms it is.
  pending.record("/s/notes.md", t0);
  pending.record("/s/notes.md", t0 + std::chrono::milliseconds(300));
  pending.record("/s/notes.md", t0 + std::chrono::milliseconds(600));
  // A time that is still ahead of the one asked about must simply count as not quiet yet.
  pending.record("/s/future.md", t0 + std::chrono::hours(1));

  const Clock::time_point last = t0 + std::chrono::milliseconds(600);
  EXPECT_TRUE(pending.take_quiet(last + std::chrono::milliseconds(1999), quiet).empty());
  EXPECT_EQ(pending.take_quiet(last + quiet, quiet), (Paths{"/s/notes.md"}));
  // Taking a path also forgets it, so one burst of edits leads to one push. The future file is
  // still nearly an hour away here.
  EXPECT_TRUE(pending.take_quiet(last + std::chrono::minutes(1), quiet).empty());
  EXPECT_EQ(pending.take_quiet(t0 + std::chrono::hours(2), quiet), (Paths{"/s/future.md"}));
}

// The index lists the project ns/proj (id p1) with its file a.md (id f1), as a pull would have left it.
class SharedPush : public testing::SyncTest {
 protected:
  SharedPush() {
    service.add_project({"p1", "proj", "e1", true});
    service.put_file("p1", {"f1", "a.md", "remote", kPulledAt});
    index_files({{"a.md", {"f1", kPulledAt}}});
    put(project() / "a.md", "local edit");
  }
  ~SharedPush() override {
    *lock_shared_index() = {};
    clear_synced_content();
  }

  // Replaces the whole index instead of adding to it, so a test that calls this again loses the
  // entry for a.md unless it lists it anew.
  static void index_files(std::map<std::string, SharedFileEntry> files, std::string project_id = "p1") {
    *lock_shared_index() = {{"ns/proj", {std::move(project_id), std::move(files)}}};
  }
  fs::path project() const { return shared() / "ns" / "proj"; }
  // The tests check the Result for an error; a file that is deliberately not sent also counts as
  // success.
  Result<bool> push(const fs::path& path) { return push_shared_file(host, path); }
  std::string url(const std::string& path) const { return service.base_url() + path; }
};

TEST_F(SharedPush, AListedFileIsUpdatedWithTheTimeItWasPulledAt) {
  testing::StderrCapture log;
  ASSERT_TRUE(push(project() / "a.md"));

  auto patches = requests("PATCH", "/api/projects/p1/files/f1");
  ASSERT_EQ(patches.size(), 1u);
  // The text can be compared as a whole because nlohmann::json writes object keys in sorted order.
  EXPECT_EQ(
      patches[0].body,
      R"({"content":"local edit","edit_message":"edited from desktop","expected_updated_at":"2026-03-01T10:00:00+00:00"})");
  EXPECT_EQ(patches[0].header("Content-Type"), "application/json");
  EXPECT_EQ(patches[0].header("Authorization"), "Bearer access-1");
  EXPECT_EQ(service.files("p1").at(0).content, "local edit");
  EXPECT_EQ(log.text(), "[shared-sync] pushed: " + (project() / "a.md").string() + "\n");
}

TEST_F(SharedPush, ANewFileOfAListedProjectIsCreatedWithItsForwardSlashPath) {
  put(project() / "sub" / "new.md", "fresh");
  testing::StderrCapture log;
  ASSERT_TRUE(push(project() / "sub" / "new.md"));

  auto creates = requests("POST", "/api/projects/p1/files");
  ASSERT_EQ(creates.size(), 1u);
  // The path is relative to the project folder, and no expected time is sent, as the index holds
  // none for this file.
  EXPECT_EQ(creates[0].body, R"({"content":"fresh","path":"sub/new.md"})");
  EXPECT_EQ(log.text(), "[shared-sync] created: " + (project() / "sub" / "new.md").string() + "\n");

  // The index is not changed by a push: a second edit is posted as new again, which the web service
  // refuses here.
  put(project() / "sub" / "new.md", "fresher");
  EXPECT_EQ(push(project() / "sub" / "new.md").error(),
            "http: create " + url("/api/projects/p1/files") + " -> 409 Conflict");
}

TEST_F(SharedPush, ARefusedUpdateLeavesAConflictCopyOfTheLocalBytes) {
  // A month earlier than the time the web service holds, so the update is refused as out of date.
  index_files({{"a.md", {"f1", "2026-02-01T00:00:00+00:00"}}});
  testing::StderrCapture log;
  int64_t before = unix_seconds();
  // A conflict is handled by the push itself and is therefore no error for the caller.
  ASSERT_TRUE(push(project() / "a.md"));
  int64_t after = unix_seconds();

  std::vector<fs::path> copies;
  for (const auto& entry : fs::directory_iterator(project())) {
    if (entry.path().filename() != "a.md") copies.push_back(entry.path());
  }
  ASSERT_EQ(copies.size(), 1u);
  std::string name = copies[0].filename().string();
  ASSERT_TRUE(name.starts_with("a.conflict-") && name.ends_with(".md")) << name;
  // The prefix "a.conflict-" has 11 characters and ".md" has 3, hence the 14. In
  // a.conflict-1772359200.md, 24 characters long, this takes the 10 digits from position 11.
  int64_t stamp = std::stoll(name.substr(11, name.size() - 14));
  EXPECT_GE(stamp, before);
  EXPECT_LE(stamp, after);
  EXPECT_EQ(read_text(copies[0]), "local edit");
  EXPECT_EQ(read_text(project() / "a.md"), "local edit");
  EXPECT_EQ(service.files("p1").at(0).content, "remote");
  EXPECT_EQ(log.text(),
            "[shared-sync] conflict on " + (project() / "a.md").string() + ", stashed local copy\n");
}

// A refused update whose file a pull replaces while the push is under way: the conflict copy holds the
// bytes that were sent and refused, not those that came in meanwhile.
TEST_F(SharedPush, ARefusedUpdateKeepsTheBytesSentThoughThePullReplacedTheFileMeanwhile) {
  index_files({{"a.md", {"f1", "2026-02-01T00:00:00+00:00"}}});
  const fs::path file = project() / "a.md";
  // The callback plays the pull: it overwrites the file after the push has read it, so the overlap
  // happens on every run without a second thread.
  auto pushed = push_shared_file(host, file, [&](const fs::path&) { testing::write_text(file, "remote"); });
  ASSERT_TRUE(pushed) << pushed.error();
  std::vector<std::string> copies;
  for (const auto& entry : fs::directory_iterator(project())) {
    if (entry.path() != file) copies.push_back(read_text(entry.path()));
  }
  EXPECT_EQ(copies, std::vector<std::string>{"local edit"});
  EXPECT_EQ(read_text(file), "remote");
}

TEST_F(SharedPush, FilesOutsideListedProjectsAreNotSent) {
  put(shared() / "ns" / "other" / "x.md", "x");
  put(shared() / "top.md", "t");
  put(shared() / "ns" / "n.md", "n");
  // Deep enough to be read as project .removed/ns, so without a rule of its own it would log an
  // unknown namespace line. The log below shows that it is skipped silently.
  const fs::path set_aside = shared() / ".removed" / "ns" / "proj-20260301T100000Z" / "a.md";
  put(set_aside, "set aside by the clean-up");
  testing::StderrCapture log;
  EXPECT_TRUE(push(shared() / "ns" / "other" / "x.md"));
  EXPECT_TRUE(push(shared() / "top.md"));
  EXPECT_TRUE(push(shared() / "ns" / "n.md"));
  EXPECT_TRUE(push(set_aside));
  // This file is not created here, yet there is no io error: the location is judged before
  // anything is read.
  EXPECT_TRUE(push(home / "elsewhere.md"));
  EXPECT_EQ(log.text(), "[shared-sync] push: unknown namespace ns/other (next cycle will sync)\n");
  EXPECT_TRUE(service.web().requests().empty());
}

TEST_F(SharedPush, FailuresAreSyncErrorTexts) {
  // The byte 0xff cannot occur in UTF-8, so the content could not be sent as a JSON string.
  put(project() / "bad.md", "not \xff UTF-8");
  EXPECT_EQ(push(project() / "gone.md").error(), "io: No such file or directory (os error 2)");
  EXPECT_EQ(push(project() / "bad.md").error(), "io: stream did not contain valid UTF-8");
  fs::create_directories(project() / "folder.md");
  EXPECT_EQ(push(project() / "folder.md").error(), "io: Is a directory (os error 21)");

  // Unlike a refused update, a server error is handed back to the caller.
  service.web().respond("PATCH", "/api/projects/p1/files/f1", {500, ""});
  EXPECT_EQ(push(project() / "a.md").error(),
            "http: patch " + url("/api/projects/p1/files/f1") + " -> 500 Internal Server Error");

  sign_out();
  // Counted first because the failed patch above is already in the list. An equal count afterwards
  // shows that a missing session stops the push before it sends anything.
  size_t sent = service.web().requests().size();
  EXPECT_EQ(push(project() / "a.md").error(), "no auth session");
  EXPECT_EQ(service.web().requests().size(), sent);
}

// A path that the watcher reported before a folder of it became a link out of the shared root.
TEST_F(SharedPush, NoFileIsReadThroughAFolderLinkOutOfTheRoot) {
  testing::TempDir outside;
  put(outside / "secret.md", "not shared");
  fs::create_directory_symlink(outside.path(), project() / "linked");
  fs::create_directories(project() / "real");
  put(project() / "real" / "in.md", "inside");
  // A relative link target is resolved from the link's own folder, so this one stays inside the
  // project.
  fs::create_directory_symlink("real", project() / "alias");

  // What counts is where the path really leads, not how it is spelled.
  EXPECT_EQ(push(project() / "linked" / "secret.md").error(), "path escapes shared root");
  EXPECT_TRUE(service.web().requests().empty());
  ASSERT_TRUE(push(project() / "alias" / "in.md"));
  auto creates = requests("POST", "/api/projects/p1/files");
  ASSERT_EQ(creates.size(), 1u);
  // The path sent keeps the link's name: alias/in.md, not real/in.md.
  EXPECT_EQ(creates[0].body, R"({"content":"inside","path":"alias/in.md"})");
}

// A pipe named like a note is not read, and its push never waits for a writer: one failure line for the
// pass that takes it, and the pass goes on with the next file.
TEST_F(SharedPush, APipeNamedLikeANoteIsPassedOverWithOneLine) {
  const fs::path pipe = project() / "pipe.md";
  testing::make_named_pipe(pipe);
  auto pending = std::make_shared<PendingChanges>();
  // Both records are long past their quiet period, so the first pass takes them together; with
  // equal times pipe.md comes before z.md.
  const Clock::time_point long_ago = Clock::now() - std::chrono::hours(1);
  pending->record(pipe, long_ago);
  pending->record(project() / "z.md", long_ago);
  put(project() / "z.md", "after the pipe");

  testing::StderrCapture log;
  std::stop_source stop;
  const std::string created = "[shared-sync] created: " + (project() / "z.md").string() + "\n";
  // The join is inside the body, so a push stuck opening the pipe would keep the body from ending.
  // The stop is requested only after the line for z.md, which proves that the pass went on.
  EXPECT_TRUE(testing::ends_without_a_writer(pipe, [&] {
    std::thread task([&] { shared_push_task(host, Millis(10), pending, stop.get_token()); });
    testing::wait_until([&] { return log.text().find(created) != std::string::npos; });
    stop.request_stop();
    task.join();
  }));
  // Comparing the whole log also rules out a second attempt at the pipe.
  EXPECT_EQ(log.text(), "[shared-sync] push " + pipe.string() + " failed: io: not a regular file\n" + created);
}

TEST_F(SharedPush, IdsFromTheIndexAreEncodedPathSegments) {
  // With the slashes left as they are, this id would climb out of the files path and address
  // something else. Encoded as %2F they keep it one segment.
  index_files({{"a.md", {"f/../../x", kPulledAt}}}, "p 1");
  auto pushed = push(project() / "a.md");
  ASSERT_EQ(service.web().requests().size(), 1u);
  EXPECT_EQ(service.web().requests()[0].target, "/api/projects/p%201/files/f%2F..%2F..%2Fx");
  EXPECT_EQ(pushed.error(),
            "http: patch " + url("/api/projects/p%201/files/f%2F..%2F..%2Fx") + " -> 404 Not Found");

  // An id of only dots needs the dots encoded too, since /api/projects/../files would mean
  // /api/files. The empty file list makes b.md a new file, so it is posted.
  index_files({}, "..");
  put(project() / "b.md", "b");
  EXPECT_FALSE(push(project() / "b.md"));
  EXPECT_EQ(service.web().requests().back().target, "/api/projects/%2E%2E/files");
}

}  // namespace
}  // namespace tulvik
