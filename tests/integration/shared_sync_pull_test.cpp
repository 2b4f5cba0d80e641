/*
 * Runs pull cycles against a fake web service and compares the shared folder, the in-memory index,
 * the requests sent and the lines on stderr with what each situation should leave behind. A test
 * usually sets up projects on the service, triggers a cycle, changes the local or the remote side
 * and triggers another; the answer is the number of files written. Where something must happen in
 * the middle of a step, the test calls the cycle, the clean-up or the push directly and passes a
 * hook. The index and the record of synced content belong to the process, not to a test, so the
 * fixture empties both first.
 */
#include "features/shared_sync/shared_sync_pull.hpp"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "features/shared_sync/shared_sync_cleanup.hpp"
#include "features/shared_sync/shared_sync_index.hpp"
#include "features/shared_sync/shared_sync_push.hpp"
#include "support/ended_process.hpp"
#include "support/file_helpers.hpp"
#include "support/rfc3339.hpp"
#include "support/stderr_capture.hpp"
#include "support/sync_fixture.hpp"

namespace tulvik {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::read_text;

// Lies in the past, so a file that a test writes locally without setting its time counts as newer
// than a remote copy with this stamp.
constexpr const char* kUpdated = "2026-03-01T10:00:00+00:00";

class SharedPull : public testing::SyncTest {
 protected:
  // Runs before each test, as GoogleTest builds a new fixture every time. Without the two resets,
  // entries of an earlier test would decide what counts as stale or as edited.
  SharedPull() {
    *lock_shared_index() = {};
    clear_synced_content();
    service.add_entity("e1", "My Team");
  }

  // A shared project of entity e1 with the given files.
  void shared_project(const std::string& id, const std::string& slug, const std::vector<std::string>& paths) {
    // File ids start at f1 in each project, in the order of the paths: the second path of p2 is
    // p2/f2, whatever p1 holds. Tests rely on this when they replace a file or make its download
    // fail.
    service.add_project({id, slug, "e1", true});
    for (size_t i = 0; i < paths.size(); ++i) {
      service.put_file(id, {"f" + std::to_string(i + 1), paths[i], "content of " + paths[i], kUpdated});
    }
  }

  // Returns a copy and lets go of the lock at once, so a test can use operator[] on the result
  // without adding entries to the real index or blocking a cycle.
  static SharedProjectIndex index() { return *lock_shared_index(); }

  // A file list is asked for at ".../files" and a single file at ".../files/{id}", so the trailing
  // slash picks out the downloads. The targets keep their encoding as sent.
  std::vector<std::string> file_downloads() {
    std::vector<std::string> targets;
    for (const auto& request : service.web().requests()) {
      if (request.method == "GET" && request.path.find("/files/") != std::string::npos) {
        targets.push_back(request.target);
      }
    }
    return targets;
  }
};

// Covers how folder names come about and which projects count as shared. Only a project that has
// an entity and is marked shared is pulled; false, unset and no entity all leave it out.
TEST_F(SharedPull, SharedProjectsLandInTheirNamespaceAndProjectFoldersAndTheIndex) {
  shared_project("p1", "road.map", {"notes/2024/a.md", "b.md"});
  service.add_entity("e2", std::nullopt);
  // No entity with this id was added to the service, so there is no name for the namespace and the
  // folder falls back to "entity-" and the first eight characters of the id.
  service.add_project({"p2", "plan", "0123456789abcdef", true});
  service.put_file("p2", {"f9", "x.md", "X", kUpdated});
  service.add_project({"p3", "plan", "e2", true});
  service.add_project({"p4", "private", "e1", false});
  service.add_project({"p5", "unset", "e1", std::nullopt});
  service.add_project({"p6", "orphan", std::nullopt, true});

  // Two files of p1 and one of p2. The empty p3 adds nothing to the count but still gets its
  // folder and its index entry.
  EXPECT_EQ(answer("shared_sync_trigger"), json(3));

  // The space in "My Team" and the dot in "road.map" become underscores in the folder names, while
  // the path inside the project is kept as it is, dots and subfolders included.
  EXPECT_EQ(read_text(shared() / "My_Team" / "road_map" / "notes" / "2024" / "a.md"),
            "content of notes/2024/a.md");
  EXPECT_EQ(read_text(shared() / "My_Team" / "road_map" / "b.md"), "content of b.md");
  EXPECT_EQ(read_text(shared() / "entity-01234567" / "plan" / "x.md"), "X");
  EXPECT_TRUE(fs::is_directory(shared() / "entity-e2" / "plan"));
  for (const char* folder : {"private", "unset", "orphan"})
    EXPECT_FALSE(fs::exists(shared() / "My_Team" / folder));
  // Projects that are left out must not even have their file list requested.
  for (const char* id : {"p4", "p5", "p6"}) {
    EXPECT_TRUE(requests("GET", std::string("/api/projects/") + id + "/files").empty()) << id;
  }
  for (const auto& request : service.web().requests()) {
    EXPECT_EQ(request.header("Authorization"), "Bearer access-1") << request.target;
  }

  SharedProjectIndex pulled = index();
  ASSERT_EQ(pulled.size(), 3u);
  // An index key is the namespace folder and the project folder joined by a slash, after the
  // replacement of characters; the files below it are keyed by their path in the project.
  const SharedProjectEntry& road_map = pulled["My_Team/road_map"];
  EXPECT_EQ(road_map.project_id, "p1");
  ASSERT_EQ(road_map.files.size(), 2u);
  EXPECT_EQ(road_map.files.at("notes/2024/a.md").file_id, "f1");
  EXPECT_EQ(road_map.files.at("notes/2024/a.md").updated_at, kUpdated);
  EXPECT_TRUE(pulled["entity-e2/plan"].files.empty());

  // Everything is up to date now; a file deleted locally comes back.
  EXPECT_EQ(answer("shared_sync_trigger"), json(0));
  // A missing local file is fetched although the remote time has not moved.
  fs::remove(shared() / "My_Team" / "road_map" / "b.md");
  EXPECT_EQ(answer("shared_sync_trigger"), json(1));
  EXPECT_EQ(read_text(shared() / "My_Team" / "road_map" / "b.md"), "content of b.md");
}

// Three files exist locally with the time of kUpdated. An equal remote time keeps the local file,
// one second more fetches the remote one, and a time that cannot be parsed keeps the local one.
TEST_F(SharedPull, DownloadDecisionComparesUpdatedAtWithTheLocalTime) {
  shared_project("p1", "proj", {"same.md", "later.md", "bad-time.md"});
  // Takes the place of the file that shared_project gave the id f3, now with a time that is no RFC
  // 3339 value.
  service.put_file("p1", {"f3", "bad-time.md", "remote", "not a time"});
  const fs::path folder = shared() / "My_Team" / "proj";
  for (const char* name : {"same.md", "later.md", "bad-time.md"}) {
    put(folder / name, "local");
    testing::set_last_write_time(folder / name, *parse_rfc3339(kUpdated));
  }
  service.put_file("p1", {"f2", "later.md", "remote", "2026-03-01T10:00:01+00:00"});

  EXPECT_EQ(answer("shared_sync_trigger"), json(1));
  EXPECT_EQ(read_text(folder / "same.md"), "local");
  EXPECT_EQ(read_text(folder / "later.md"), "remote");
  EXPECT_EQ(read_text(folder / "bad-time.md"), "local");
  // The index records the time text as the service sent it, even when it could not be compared.
  EXPECT_EQ(index()["My_Team/proj"].files.at("bad-time.md").updated_at, "not a time");
}

TEST_F(SharedPull, UnsafePathsAreSkippedWithALineAndKeptOutOfTheIndex) {
  // Empty paths and segments, absolute paths, "." and ".." segments, backslashes and drive
  // prefixes. "a/../b.md" is refused although it would resolve inside the project.
  const std::vector<std::string> unsafe = {
      "",   "/a.md",   "a/",      "a//b.md",     "./a.md",         "a/../b.md",
      "..", "a\\b.md", "C:/x.md", "c:evil/x.md", "../../escape.md"};
  // The explicit length of 7 keeps the zero byte and what follows it in the string; built from the
  // literal alone, it would end at "nul".
  const std::vector<std::string> bad_characters = {std::string("nul\0.md", 7), "a\x01.md", "tab\t/x.md",
                                                   "line\nbreak.md", "del\x7f.md"};
  std::vector<std::string> paths = unsafe;
  paths.insert(paths.end(), bad_characters.begin(), bad_characters.end());
  paths.push_back("safe.md");
  shared_project("p1", "proj", paths);

  testing::StderrCapture log;
  EXPECT_EQ(answer("shared_sync_trigger"), json(1));
  for (const std::string& path : unsafe) {
    EXPECT_NE(log.text().find("[shared-sync] skip unsafe path: p1/" + path + "\n"), std::string::npos)
        << path;
  }
  // These paths go through a second kind of refusal, whose line ends with a reason. The path is
  // printed raw, so the one with a line break spreads over two lines; the search is therefore done
  // on the whole text.
  for (const std::string& path : bad_characters) {
    EXPECT_NE(log.text().find("[shared-sync] skip unsafe path: p1/" + path + ": invalid character in path\n"),
              std::string::npos)
        << path;
  }
  // A refused path gets no index entry, unlike a failed download, which keeps its entry.
  SharedProjectEntry entry = index()["My_Team/proj"];
  ASSERT_EQ(entry.files.size(), 1u);
  EXPECT_EQ(entry.files.begin()->first, "safe.md");
  EXPECT_FALSE(fs::exists(shared() / "My_Team" / "escape.md"));
  EXPECT_FALSE(fs::exists(shared() / "escape.md"));
  // The refusal comes before the fetch: of all the listed files, only safe.md is requested.
  EXPECT_EQ(file_downloads().size(), 1u);
}

// Fetches run in a window across the project's list against a service that answers out of order: the
// lines of failed downloads and of a skipped path come in list order, and every other file lands.
TEST_F(SharedPull, FetchesInFlightKeepTheListOrderOfTheirLines) {
  std::vector<std::string> paths;
  // Spreads 120 files over the folders d0 to d4, so that several downloads need the same folder.
  // Index 60, replaced below, has the id f61.
  for (int i = 0; i < 120; ++i) paths.push_back("d" + std::to_string(i % 5) + "/f" + std::to_string(i) + ".md");
  paths[60] = "../out.md";
  shared_project("p1", "proj", paths);
  // Atomic because the service may answer several requests at the same time.
  std::atomic<int> answered{0};
  service.web().handle_prefix("GET", "/api/projects/p1/files/", [&](const testing::RecordedRequest& request) {
    std::string id = request.path.substr(request.path.rfind('/') + 1);
    // A delay of under 3 ms that depends on the id, so answers overtake one another.
    std::this_thread::sleep_for(std::chrono::microseconds(std::hash<std::string>()(id) % 3000));
    // Fails the 5th, 14th, 23rd answer and so on, counted by arrival. With one request for each of
    // the 119 usable files that makes 13 failures, but which files they hit changes from run to
    // run.
    if (answered++ % 9 == 4) return testing::FakeResponse{404, ""};
    for (const testing::FakeProjectFile& file : service.files("p1")) {
      if (file.id != id) continue;
      json record{{"id", file.id}, {"path", file.path}, {"updated_at", file.updated_at}};
      return testing::FakeResponse{200, json{{"file", record}, {"content", file.content}}.dump()};
    }
    return testing::FakeResponse{404, ""};
  });

  testing::StderrCapture log;
  json count = answer("shared_sync_trigger");
  std::vector<std::string> lines;
  for (const std::string& line : log.lines()) {
    if (line.starts_with("[shared-sync] ")) lines.push_back(line);
  }
  std::vector<std::string> expected;
  // As the failing files are not known beforehand, the expected lines are read off the disk: a
  // file that is missing must have its line, at its place in the list. A file that is there must
  // have its own content, which would show answers mixed up between files.
  for (size_t i = 0; i < paths.size(); ++i) {
    std::string id = "f" + std::to_string(i + 1);
    if (i == 60) {
      expected.push_back("[shared-sync] skip unsafe path: p1/../out.md");
    } else if (!fs::exists(shared() / "My_Team" / "proj" / paths[i])) {
      expected.push_back("[shared-sync] download p1/" + id + " failed: http: file fetch 404 Not Found");
    } else {
      EXPECT_EQ(read_text(shared() / "My_Team" / "proj" / paths[i]), "content of " + paths[i]);
    }
  }
  EXPECT_EQ(lines, expected);
  // Guards against a run in which no download failed and the order would prove nothing.
  EXPECT_GT(expected.size(), 1u);
  // Each line stands for one file that was not written. With 13 failures and the skipped path that
  // is 120 - 14 = 106.
  EXPECT_EQ(count, json(paths.size() - expected.size()));
}

// A folder link out of the shared root leads no write out of it, not even one that needs folders
// made: a link inside a project folder, and a namespace folder that is a link. Links that stay inside
// work. The refused files stay in the index, as a failed download does.
TEST_F(SharedPull, WritesThroughAFolderLinkOutOfTheSharedRootAreRefused) {
  testing::TempDir outside;
  testing::TempDir elsewhere;
  const fs::path folder = shared() / "My_Team" / "proj";
  fs::create_directories(folder / "real");
  // "linked" leads out of the shared root and "alias" to a sibling folder within it. The file
  // under linked/deeper needs a folder made first, so the check has to come before that too, or an
  // empty folder would appear outside.
  fs::create_directory_symlink(outside.path(), folder / "linked");
  fs::create_directory_symlink(folder / "real", folder / "alias");
  shared_project("p1", "proj", {"linked/planted.md", "linked/deeper/planted2.md", "alias/in.md"});
  service.add_entity("e2", "Elsewhere");
  fs::create_directory_symlink(elsewhere.path(), shared() / "Elsewhere");
  service.add_project({"p2", "other", "e2", true});
  service.put_file("p2", {"g1", "x.md", "X", kUpdated});

  testing::StderrCapture log;
  // Only alias/in.md is written, and it lands in the folder that the link points to.
  EXPECT_EQ(answer("shared_sync_trigger"), json(1));
  for (const char* line : {"p1/f1 failed: path escapes shared root", "p1/f2 failed: path escapes shared root",
                           "p2/g1 failed: path escapes shared root"}) {
    EXPECT_NE(log.text().find(std::string("[shared-sync] download ") + line + "\n"), std::string::npos)
        << log.text();
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(outside.path()), {}), 0);
  EXPECT_EQ(std::distance(fs::directory_iterator(elsewhere.path()), {}), 0);
  EXPECT_EQ(read_text(folder / "real" / "in.md"), "content of alias/in.md");
  EXPECT_EQ(index()["My_Team/proj"].files.size(), 3u);
}

// Leftovers of writes that ended processes left anywhere in the shared root go at the end of a cycle; a
// running process's stay. A stale project that holds nothing else is then removed, not set aside.
TEST_F(SharedPull, LeftoversOfEndedWritesAreRemoved) {
  shared_project("p1", "proj", {"a.md"});
  // A leftover is named after its file, then ".tmp-", the id of the writing process and a number.
  // An ended process cannot finish its write, while this test's own id stands for a writer still
  // at work.
  const std::string ended = std::to_string(testing::ended_process_id());
  const std::string self = std::to_string(getpid());
  const fs::path kept = shared() / "My_Team" / "proj";
  const std::vector<fs::path> stale = {kept / ("a.md.tmp-" + ended + "-0"),
                                       kept / "sub" / ("b.md.tmp-" + ended + "-7"),
                                       shared() / "My_Team" / "gone" / ("c.md.tmp-" + ended + "-1"),
                                       shared() / ("top.md.tmp-" + ended + "-2")};
  for (const fs::path& path : stale) put(path, "half a file");
  put(kept / ("a.md.tmp-" + self + "-0"), "being written");

  EXPECT_EQ(answer("shared_sync_trigger"), json(1));
  for (const fs::path& path : stale) EXPECT_FALSE(fs::exists(path)) << path;
  EXPECT_TRUE(fs::exists(kept / ("a.md.tmp-" + self + "-0")));
  // Only the leftover goes from a project that is still shared; the folder that held it stays,
  // even when empty.
  EXPECT_TRUE(fs::is_directory(kept / "sub"));
  // The clean-up of leftovers has to come before the stale check: otherwise the half-written file
  // would look like local work and "gone" would be set aside.
  EXPECT_FALSE(fs::exists(shared() / "My_Team" / "gone"));
  EXPECT_FALSE(fs::exists(shared() / ".removed"));
}

TEST_F(SharedPull, AFailedFileListOrDownloadIsALineAndTheCycleGoesOn) {
  shared_project("p1", "first", {"a.md"});
  shared_project("p2", "second", {"b.md", "c.md"});
  // The fixed answers hit p1's list and, in p2, the file f1, which is b.md.
  service.web().respond("GET", "/api/projects/p1/files", {403, "no"});
  service.web().respond("GET", "/api/projects/p2/files/f1", {404, ""});
  put(shared() / "My_Team" / "first" / "kept.md", "mine");

  testing::StderrCapture log;
  EXPECT_EQ(answer("shared_sync_trigger"), json(1));
  EXPECT_NE(
      log.text().find("[shared-sync] fetch_files p1 failed: http: /api/projects/p1/files 403 Forbidden\n"),
      std::string::npos)
      << log.text();
  EXPECT_NE(log.text().find("[shared-sync] download p2/f1 failed: http: file fetch 404 Not Found\n"),
            std::string::npos);
  // A project whose list could not be read is unknown, not stale. Its folder has to survive, or a
  // passing server error would clear away a user's files.
  EXPECT_EQ(read_text(shared() / "My_Team" / "first" / "kept.md"), "mine");
  EXPECT_FALSE(fs::exists(shared() / "My_Team" / "second" / "b.md"));
  EXPECT_EQ(read_text(shared() / "My_Team" / "second" / "c.md"), "content of c.md");
  SharedProjectIndex pulled = index();
  // No list means no index entry, while a download that failed after a good list stays listed, as
  // b.md does here.
  EXPECT_EQ(pulled.count("My_Team/first"), 0u);
  EXPECT_EQ(pulled["My_Team/second"].files.count("b.md"), 1u);
}

// Folders two levels below the root count as projects. Files at the root or directly in a
// namespace folder, and links at either level, are not projects, so the clean-up leaves them.
TEST_F(SharedPull, StaleProjectFoldersAreRemovedButFilesAndLinksAreNeverTouched) {
  shared_project("p1", "kept", {});
  testing::TempDir outside;
  put(outside / "inner" / "target.md", "outside");
  fs::create_directories(shared() / "x" / "y" / "old");
  fs::create_directories(shared() / "My_Team" / "gone" / "old");
  put(shared() / "files-only" / "note.md", "stays");
  put(shared() / "top.md", "stays");
  fs::create_directories(shared() / "empty");
  fs::create_directories(shared() / "links");
  fs::create_directory_symlink(outside.path(), shared() / "link-ns");
  fs::create_directory_symlink(outside.path(), shared() / "links" / "link-project");

  testing::StderrCapture log;
  EXPECT_EQ(answer("shared_sync_trigger"), json(0));

  // Removing x/y leaves the namespace x empty, and then it goes too.
  EXPECT_FALSE(fs::exists(shared() / "x"));
  EXPECT_FALSE(fs::exists(shared() / "My_Team" / "gone"));
  EXPECT_TRUE(fs::is_directory(shared() / "My_Team" / "kept"));
  EXPECT_FALSE(fs::exists(shared() / "empty"));
  EXPECT_EQ(read_text(shared() / "files-only" / "note.md"), "stays");
  EXPECT_EQ(read_text(shared() / "top.md"), "stays");
  EXPECT_TRUE(fs::is_symlink(shared() / "link-ns"));
  EXPECT_TRUE(fs::is_symlink(shared() / "links" / "link-project"));
  // Shows that no link was followed: the folder behind both links still has its content.
  EXPECT_EQ(read_text(outside / "inner" / "target.md"), "outside");
  std::string lines = log.text();
  EXPECT_NE(lines.find("[shared-sync] cleanup stale namespace: x/y\n"), std::string::npos) << lines;
  EXPECT_NE(lines.find("[shared-sync] cleanup stale namespace: My_Team/gone\n"), std::string::npos);
  // An empty namespace folder is removed without a line, and a link is passed over in silence.
  EXPECT_EQ(lines.find("empty"), std::string::npos);
  EXPECT_EQ(lines.find("link"), std::string::npos);

  // A project that stops being shared goes at the next cycle.
  service.add_project({"p1", "kept", "e1", false});
  // The list no longer gives p1 as shared, so its empty folder goes, and with it the namespace
  // that held nothing else.
  EXPECT_EQ(answer("shared_sync_trigger"), json(0));
  EXPECT_FALSE(fs::exists(shared() / "My_Team"));
  EXPECT_NE(log.text().find("[shared-sync] cleanup stale namespace: My_Team/kept\n"), std::string::npos);
}

// The project folders that one set-aside holds, by project folder name.
std::map<std::string, fs::path> set_aside(const fs::path& namespace_folder) {
  std::map<std::string, fs::path> found;
  // With an error code, a missing folder gives an empty map instead of an exception, so a test can
  // also ask when nothing was set aside.
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(namespace_folder, error)) {
    std::string name = entry.path().filename().string();
    // The time at the end holds no hyphen, so cutting at the last one leaves slugs with hyphens
    // whole: "new-folder-{time}" gives "new-folder".
    found[name.substr(0, name.rfind('-'))] = entry.path();
  }
  return found;
}

// What counts as local work is a changed file, an added file or a link. A deleted file or an empty
// new folder is not worth keeping, so those projects are removed outright.
TEST_F(SharedPull, AStaleFolderWithLocalWorkIsSetAsideAndAnUntouchedOneRemoved) {
  testing::TempDir outside;
  struct Case {
    const char* slug;
    std::function<void(const fs::path& folder)> change;
    bool set_aside;
  };
  const Case cases[] = {
      {"untouched", [](const fs::path&) {}, false},
      {"deleted", [](const fs::path& folder) { fs::remove(folder / "a.md"); }, false},
      {"new-folder", [](const fs::path& folder) { fs::create_directories(folder / "new" / "empty"); }, false},
      {"edited", [](const fs::path& folder) { testing::write_text(folder / "sub" / "b.md", "mine"); }, true},
      {"added", [](const fs::path& folder) { put(folder / "new.md", "mine"); }, true},
      {"linked", [&](const fs::path& folder) { fs::create_symlink(outside.path(), folder / "link"); }, true},
  };
  for (const Case& c : cases) shared_project(std::string("p-") + c.slug, c.slug, {"a.md", "sub/b.md"});
  // The first cycle writes two files for each case and records their content. The changes come
  // after it, as the clean-up tells an edit from a synced file by that record.
  EXPECT_EQ(answer("shared_sync_trigger"), json(2 * std::size(cases)));
  for (const Case& c : cases) {
    c.change(shared() / "My_Team" / c.slug);
    // The same id again, now not shared: this is what makes the folder stale in the next cycle.
    service.add_project({std::string("p-") + c.slug, c.slug, "e1", false});
  }

  testing::StderrCapture log;
  EXPECT_EQ(answer("shared_sync_trigger"), json(0));

  EXPECT_FALSE(fs::exists(shared() / "My_Team"));
  std::map<std::string, fs::path> kept = set_aside(shared() / ".removed" / "My_Team");
  for (const Case& c : cases) {
    const std::string key = std::string("My_Team/") + c.slug;
    if (!c.set_aside) {
      EXPECT_EQ(kept.count(c.slug), 0u) << c.slug;
      EXPECT_NE(log.text().find("[shared-sync] cleanup stale namespace: " + key + "\n"), std::string::npos)
          << c.slug;
      continue;
    }
    ASSERT_EQ(kept.count(c.slug), 1u) << c.slug;
    const fs::path folder = kept[c.slug];
    // "{slug}-YYYYMMDDTHHMMSSZ"
    const std::string time = folder.filename().string().substr(std::string(c.slug).size() + 1);
    // Eight digits for the date, "T", six for the time and "Z": 8 + 1 + 6 + 1 = 16, with the
    // letters at index 8 and 15.
    EXPECT_EQ(time.size(), 16u) << time;
    for (size_t i = 0; i < time.size(); ++i) {
      if (i == 8) EXPECT_EQ(time[i], 'T') << time;
      else if (i == 15) EXPECT_EQ(time[i], 'Z') << time;
      else EXPECT_TRUE(time[i] >= '0' && time[i] <= '9') << time;
    }
    // The synced files went: what is kept is the local work.
    EXPECT_FALSE(fs::exists(folder / "a.md")) << c.slug;
    EXPECT_NE(log.text().find("[shared-sync] cleanup stale namespace: " + key + ", local edits kept in " +
                              folder.string() + "\n"),
              std::string::npos)
        << log.text();
  }
  EXPECT_EQ(kept.size(), 3u);
  EXPECT_EQ(read_text(kept["edited"] / "sub" / "b.md"), "mine");
  EXPECT_EQ(read_text(kept["added"] / "new.md"), "mine");
  // Its only file was a synced one, so the folder was emptied and removed as well.
  EXPECT_FALSE(fs::exists(kept["added"] / "sub"));
  EXPECT_TRUE(fs::is_symlink(kept["linked"] / "link"));

  // The set-aside folders are not a namespace of their own: later cycles leave them as they are.
  service.add_project({"p-edited", "edited", "e1", true});
  // Earlier lines name ".removed" rightly, so the search below starts where the log ends now.
  const size_t logged = log.text().size();
  EXPECT_EQ(answer("shared_sync_trigger"), json(2));
  EXPECT_EQ(set_aside(shared() / ".removed" / "My_Team"), kept);
  EXPECT_EQ(read_text(kept["edited"] / "sub" / "b.md"), "mine");
  EXPECT_EQ(log.text().find(".removed", logged), std::string::npos) << log.text();
}

// The way into the folder of set-aside projects leads out of the shared root (".removed" or a folder
// in it is a link): the local work stays where it is, with a line, and nothing is made or moved there.
TEST_F(SharedPull, ASetAsideThatWouldLeaveTheSharedRootKeepsTheWorkInPlace) {
  testing::TempDir outside;
  const fs::path project = shared() / "My_Team" / "proj";
  // The second link needs a real ".removed" above it, which the loop makes. This covers a way out
  // that begins one level further down.
  const std::vector<fs::path> links = {shared() / ".removed", shared() / ".removed" / "My_Team"};
  for (const fs::path& link : links) {
    shared_project("p1", "proj", {"a.md"});
    EXPECT_EQ(answer("shared_sync_trigger"), json(1)) << link;
    put(project / "mine.md", "mine");
    fs::create_directories(link.parent_path());
    fs::create_directory_symlink(outside.path(), link);
    service.add_project({"p1", "proj", "e1", false});

    testing::StderrCapture log;
    EXPECT_EQ(answer("shared_sync_trigger"), json(0)) << link;
    // Compares the whole log, so a further line, such as one for a second try, would fail the
    // test.
    EXPECT_EQ(log.text(),
              "[shared-sync] cleanup stale namespace: My_Team/proj, local edits left in place: path escapes "
              "shared root\n")
        << link;
    EXPECT_EQ(read_text(project / "mine.md"), "mine") << link;
    // The synced file is still there too: the refusal comes before anything is taken out of the
    // project.
    EXPECT_EQ(read_text(project / "a.md"), "content of a.md") << link;
    EXPECT_TRUE(fs::is_empty(outside.path())) << link;
    // remove_all deletes a link and not what it points to. Both removals give the second round a
    // fresh start.
    fs::remove_all(shared() / ".removed");
    fs::remove_all(project);
  }
}

// Notes written while a stale project is taken apart, after the clean-up listed it: one into the
// project as the clean-up has it, one at its old path. Neither is lost.
TEST_F(SharedPull, ANoteWrittenWhileAStaleProjectIsTakenApartIsKept) {
  shared_project("p1", "stale", {"a.md", "sub/b.md"});
  EXPECT_EQ(answer("shared_sync_trigger"), json(2));
  const fs::path old_path = shared() / "My_Team" / "stale";
  bool written = false;
  auto write_notes = [&](const fs::path& folder) {
    // The hook may be called more than once; the exchange lets only the first call write.
    if (std::exchange(written, true)) return;
    put(folder / "note.md", "mine");
    put(old_path / "later.md", "later");
  };

  testing::StderrCapture log;
  // The empty set says that no project is to be kept, so the one on disk is stale.
  Result<void> cleaned = clean_stale_folders(shared(), {}, write_notes);
  ASSERT_TRUE(cleaned.ok()) << cleaned.error();
  // The file at the old path makes a new folder there after the project was taken away, and the
  // clean-up must not treat it as part of what it removes.
  EXPECT_EQ(read_text(old_path / "later.md"), "later");
  std::map<std::string, fs::path> kept = set_aside(shared() / ".removed" / "My_Team");
  ASSERT_EQ(kept.count("stale"), 1u) << log.text();
  EXPECT_EQ(read_text(kept["stale"] / "note.md"), "mine");
  EXPECT_FALSE(fs::exists(kept["stale"] / "a.md"));
  EXPECT_EQ(log.text(), "[shared-sync] cleanup stale namespace: My_Team/stale, local edits kept in " +
                            kept["stale"].string() + "\n");
}

// A folder of a stale project swapped for a link to a kept project after the clean-up listed it, before
// it steps into it: the link is not entered, and stays with the set-aside project.
TEST_F(SharedPull, AFolderSwappedForALinkToAKeptProjectLeadsTheRemovalNowhere) {
  shared_project("p1", "stale", {"a.md", "sub/b.md"});
  // Has a b.md at its top, the name that the stale project has under sub. A removal that went
  // through the swapped link by path would reach this file.
  shared_project("p2", "kept", {"b.md"});
  EXPECT_EQ(answer("shared_sync_trigger"), json(3));
  const fs::path kept_project = shared() / "My_Team" / "kept";
  auto swap = [&](const fs::path& folder) {
    // symlink_status looks at the entry itself. Once sub is a link, is_directory is false and a
    // further call changes nothing; a plain is_directory would follow the link and swap again.
    if (!fs::is_directory(fs::symlink_status(folder / "sub"))) return;
    fs::remove_all(folder / "sub");
    fs::create_directory_symlink(kept_project, folder / "sub");
  };

  // The set holds index keys of the projects to keep, so only My_Team/stale is cleaned.
  Result<void> cleaned = clean_stale_folders(shared(), {"My_Team/kept"}, swap);
  ASSERT_TRUE(cleaned.ok()) << cleaned.error();
  EXPECT_EQ(read_text(kept_project / "b.md"), "content of b.md");
  std::map<std::string, fs::path> kept = set_aside(shared() / ".removed" / "My_Team");
  ASSERT_EQ(kept.count("stale"), 1u);
  // The link counts as local work, which is why the project was set aside, while its synced a.md
  // was removed.
  EXPECT_TRUE(fs::is_symlink(kept["stale"] / "sub"));
  EXPECT_FALSE(fs::exists(kept["stale"] / "a.md"));
}

TEST_F(SharedPull, APulledFileIsPushedBackOnlyWhenItsBytesChange) {
  shared_project("p1", "proj", {"a.md"});
  EXPECT_EQ(answer("shared_sync_trigger"), json(1));
  const fs::path file = shared() / "My_Team" / "proj" / "a.md";
  // Counts the requests since the start of the test, so the expected numbers below add up.
  auto patches = [&] { return requests("PATCH", "/api/projects/p1/files/f1").size(); };

  // The push succeeds without a request, because the bytes equal those recorded by the pull.
  // Otherwise each pull would be echoed to the service.
  ASSERT_TRUE(push_shared_file(host, file));
  EXPECT_EQ(patches(), 0u) << "the pull's own write";

  testing::write_text(file, "edited");
  ASSERT_TRUE(push_shared_file(host, file));
  EXPECT_EQ(patches(), 1u);
  ASSERT_TRUE(push_shared_file(host, file));
  EXPECT_EQ(patches(), 1u) << "already on the web service";

  // Back to the pulled bytes is an edit too: the web service holds "edited" now. The next cycle lists
  // the time that the push moved on (and may fetch "edited" again).
  answer("shared_sync_trigger");
  EXPECT_EQ(read_text(file), "edited");
  // The comparison is with the content last synced, "edited", and not with what was first pulled;
  // so these old bytes are sent as a second change.
  testing::write_text(file, "content of a.md");
  ASSERT_TRUE(push_shared_file(host, file));
  EXPECT_EQ(patches(), 2u);
  EXPECT_EQ(service.files("p1").at(0).content, "content of a.md");
}

// The conflict copies beside the file `file`, by content.
std::vector<std::string> conflict_copies_of(const fs::path& file) {
  std::vector<std::string> copies;
  for (const auto& entry : fs::directory_iterator(file.parent_path())) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(file.stem().string() + ".conflict-") && name.ends_with(".md")) {
      copies.push_back(read_text(entry.path()));
    }
  }
  return copies;
}

// Saves by writing a neighbour file and renaming it over the old one, so the path gets a new file
// in one step and is never seen half written.
void editor_save(const fs::path& file, const std::string& text) {
  testing::write_text(file.string() + ".editing", text);
  fs::rename(file.string() + ".editing", file);
}

// A save between the download decision and the replacement: the file keeps the user's words, which
// are newer than the download, and is not counted as written.
TEST_F(SharedPull, AFileSavedAfterTheDownloadDecisionKeepsTheSave) {
  shared_project("p1", "proj", {"a.md"});
  EXPECT_EQ(answer("shared_sync_trigger"), json(1));
  const fs::path file = shared() / "My_Team" / "proj" / "a.md";
  // The far future makes the remote copy newer than any local time, so the cycle decides to
  // download.
  service.put_file("p1", {"f1", "a.md", "a colleague's words", "2100-01-01T00:00:00+00:00"});
  PullContext context;
  // Called just before a download takes the file's place, which is the latest moment at which a
  // save can still come in between.
  context.replacing = [&](const fs::path& path) {
    if (path == file) editor_save(file, "the user's words");
  };
  auto count = run_shared_sync_cycle(host, context);
  ASSERT_TRUE(count) << count.error();
  EXPECT_EQ(*count, 0u);
  EXPECT_EQ(read_text(file), "the user's words");
  // No copy is needed, as the user's words were never replaced.
  EXPECT_TRUE(conflict_copies_of(file).empty());
}

// An edit whose push failed (503), then a colleague's change on the web service: the pull takes the
// colleague's words and keeps the unsent edit beside them. Without a record of the synced content (as
// after a start), the time rule alone decides.
TEST_F(SharedPull, AnUnsentEditIsKeptAsAConflictCopyWhenANewerCopyIsPulled) {
  shared_project("p1", "proj", {"a.md"});
  EXPECT_EQ(answer("shared_sync_trigger"), json(1));
  const fs::path file = shared() / "My_Team" / "proj" / "a.md";
  testing::write_text(file, "the user's unsent edit");
  service.web().respond("PATCH", "/api/projects/p1/files/f1", {503, ""});
  // The failed push leaves the record at the pulled content, so the next pull can see that the
  // file holds words the service never got.
  EXPECT_FALSE(push_shared_file(host, file));
  service.put_file("p1", {"f1", "a.md", "a colleague's words", "2100-01-01T00:00:00+00:00"});

  EXPECT_EQ(answer("shared_sync_trigger"), json(1));
  EXPECT_EQ(read_text(file), "a colleague's words");
  EXPECT_EQ(conflict_copies_of(file), std::vector<std::string>{"the user's unsent edit"});

  // Without the record, the pull cannot tell an unsent edit from an old synced copy, so the newer
  // remote file simply replaces it.
  clear_synced_content();
  testing::write_text(file, "an edit before a start");
  service.put_file("p1", {"f1", "a.md", "newer words", "2100-01-02T00:00:00+00:00"});
  EXPECT_EQ(answer("shared_sync_trigger"), json(1));
  EXPECT_EQ(read_text(file), "newer words");
  // Still the copy of the first round alone: the edit made before the second pull left none.
  EXPECT_EQ(conflict_copies_of(file), std::vector<std::string>{"the user's unsent edit"});
}

// A save after a push has read the file and before the web service stamped what it got: the push
// answers that the file changed (the push task puts it back among the pending changes), and a pull
// meanwhile leaves the waiting file as it is, though the web service's copy is newer.
TEST_F(SharedPull, AFileSavedDuringItsPushIsSentAgainAndNotReplacedMeanwhile) {
  shared_project("p1", "proj", {"a.md"});
  EXPECT_EQ(answer("shared_sync_trigger"), json(1));
  const fs::path file = shared() / "My_Team" / "proj" / "a.md";
  testing::write_text(file, "first words");
  // The hook saves after the push has read the file, so "first words" is what gets sent.
  auto pushed = push_shared_file(host, file, [&](const fs::path&) { editor_save(file, "the latest words"); });
  ASSERT_TRUE(pushed) << pushed.error();
  // The assertion before this one only says that the push worked; the value says that the file on
  // disk is no longer what was sent.
  EXPECT_TRUE(*pushed);
  EXPECT_EQ(service.files("p1").at(0).content, "first words");

  PendingChanges pending;
  // Does what the push task would do with that answer. A path that waits here is left alone by the
  // cycle.
  pending.record(file, PendingChanges::Clock::now());
  auto count = run_shared_sync_cycle(host, {&pending, {}});
  ASSERT_TRUE(count) << count.error();
  EXPECT_EQ(*count, 0u);
  EXPECT_EQ(read_text(file), "the latest words");
}

// An error that ends the cycle must not leave a half-built index: the new one counts only when the
// cycle succeeds.
TEST_F(SharedPull, AFailedCycleKeepsTheIndexOfTheLastGoodOne) {
  shared_project("p1", "proj", {"a.md"});
  EXPECT_EQ(answer("shared_sync_trigger"), json(1));
  SharedProjectIndex good = index();

  // A folder where the file should be written, with a newer remote copy.
  fs::remove(shared() / "My_Team" / "proj" / "a.md");
  // A folder with something in it cannot be replaced by renaming a file over it, so the write
  // fails with a local error. Unlike a failed download, this ends the whole cycle.
  fs::create_directories(shared() / "My_Team" / "proj" / "a.md" / "inside");
  service.put_file("p1", {"f1", "a.md", "new", "2100-01-01T00:00:00+00:00"});
  std::string failure = error("shared_sync_trigger");
  EXPECT_TRUE(failure.starts_with("io: ")) << failure;
  EXPECT_EQ(index()["My_Team/proj"].files.at("a.md").updated_at,
            good["My_Team/proj"].files.at("a.md").updated_at);

  service.web().respond("GET", "/api/projects", {500, ""});
  EXPECT_EQ(error("shared_sync_trigger"), "http: /api/projects 500 Internal Server Error");
  // /api/projects still answers 500 at this point, so the decode error shows that a bad list of
  // entities is reported ahead of it.
  service.web().respond("GET", "/api/families", {200, R"({"entities":[{"id":"e1"}]})"});
  EXPECT_EQ(error("shared_sync_trigger"), "decode: error decoding response body");
  // After three failed cycles the entry of the good one is still there.
  EXPECT_EQ(index().size(), 1u);
}

// The session is checked first: no request goes out and not even the shared root is made.
TEST_F(SharedPull, WithoutASessionNothingIsTouched) {
  shared_project("p1", "proj", {"a.md"});
  sign_out();
  EXPECT_EQ(error("shared_sync_trigger"), "no auth session");
  EXPECT_FALSE(fs::exists(shared()));
  EXPECT_TRUE(service.web().requests().empty());
  EXPECT_TRUE(index().empty());
}

TEST_F(SharedPull, IdsGoIntoRequestPathsAsEncodedSegments) {
  // The ids hold what would change the meaning of an address if sent raw: a space and a non-ASCII
  // letter, a "?" that would begin the query, and ".." that would climb a level.
  shared_project("p é", "odd", {"a.md"});
  service.put_file("p é", {"f?1", "b.md", "B", kUpdated});
  shared_project("..", "dots", {"c.md"});

  EXPECT_EQ(answer("shared_sync_trigger"), json(3));
  // The lookup goes by the decoded path, and the target shows what was sent: "é" is two bytes in
  // UTF-8 and becomes %C3%A9.
  EXPECT_EQ(requests("GET", "/api/projects/p é/files").at(0).target, "/api/projects/p%20%C3%A9/files");
  std::vector<std::string> downloads = file_downloads();
  // Downloads need not arrive in a fixed order, so both sides are compared sorted.
  std::sort(downloads.begin(), downloads.end());
  EXPECT_EQ(downloads,
            (std::vector<std::string>{"/api/projects/%2E%2E/files/f1", "/api/projects/p%20%C3%A9/files/f%3F1",
                                      "/api/projects/p%20%C3%A9/files/f1"}));
  EXPECT_EQ(read_text(shared() / "My_Team" / "odd" / "b.md"), "B");
  // An id is never used as a folder name here: the project called ".." lives under its slug, and
  // the index keeps the id unencoded.
  EXPECT_EQ(index()["My_Team/dots"].project_id, "..");
}

}  // namespace
}  // namespace tulvik
