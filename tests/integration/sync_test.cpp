/*
 * Runs whole notes sync passes against a fake web service and checks what they leave behind: files
 * in the journal folder, requests on the service's record, lines on stderr and the reported
 * status. A test lists remote notes with `service.put_note`, lays out local files with `put` and
 * `set_last_write_time`, and then starts a pass with `answer("trigger_sync")`, or with
 * `error("trigger_sync")` when the pass has to fail. Tests that need a save at an exact moment of
 * the pass call `run_notes_sync` themselves and hand it hooks. A stderr capture has to exist
 * before the pass whose lines it checks.
 */
#include "features/journal/journal_sync.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fakes/fake_web_service.hpp"
#include "fakes/http2_front.hpp"
#include "fakes/test_certificate.hpp"
#include "features/account/web_api.hpp"
#include "features/journal/local_notes.hpp"
#include "net/http_client.hpp"
#include "support/ended_process.hpp"
#include "support/file_helpers.hpp"
#include "support/rfc3339.hpp"
#include "support/stderr_capture.hpp"
#include "support/sync_fixture.hpp"
#include "support/wait_until.hpp"

namespace tulvik {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::read_text;
using testing::set_last_write_time;

// The parse result is dereferenced without a check, so `text` has to be a valid RFC 3339 time.
UtcTime at(const char* text) { return *parse_rfc3339(text); }

// Both views below read the fixture's request record afresh on each call, and nothing clears that
// record between passes. A test with two passes therefore compares totals, not the requests of the
// last pass.
class NotesSync : public testing::SyncTest {
 protected:
  // The remote paths whose files were requested, in order.
  std::vector<std::string> downloaded() {
    // The `path` parameter is looked up without a check, so a file request without one breaks the
    // test here.
    std::vector<std::string> paths;
    for (const auto& request : requests("GET", "/api/notes/file"))
      paths.push_back(request.query.find("path")->second);
    return paths;
  }
  // The pushed bodies in the order of the record. A body that is not JSON makes `parse` throw,
  // which fails the test.
  std::vector<json> pushed() {
    std::vector<json> bodies;
    for (const auto& request : requests("POST", "/api/notes/push"))
      bodies.push_back(json::parse(request.body));
    return bodies;
  }
};

// One pass meets each kind of note: a.md is missing locally, b.md is older than the listed copy,
// c.md is newer, d.md is listed under another prefix, and x.md and sub/y.md are not listed at all.
TEST_F(NotesSync, PassDownloadsMissingAndNewerNotesAndPushesOnlyUnlistedFiles) {
  const UtcTime t = at("2026-03-01T10:00:00+00:00");
  service.put_note("u1/2026/a.md", "A remote", "2026-03-01T10:00:00+00:00");
  service.put_note("u1/b.md", "B remote", "2026-03-01T10:00:00+00:00");
  service.put_note("u1/c.md", "C remote", "2026-03-01T10:00:00+00:00");
  // This path does not begin with the prefix u1, so nothing is cut from it and it lands under its
  // full path, other/d.md.
  service.put_note("other/d.md", "D remote", "2026-03-01T10:00:00+00:00");
  put(journal() / "b.md", "B local");
  // 09:59:59 against the listed 10:00:00, so the remote copy is newer and replaces this file.
  set_last_write_time(journal() / "b.md", t - std::chrono::seconds(1));
  put(journal() / "c.md", "C edited");
  // 10:00:01 against the listed 10:00:00, so the local edit stays and the note is not requested.
  set_last_write_time(journal() / "c.md", t + std::chrono::seconds(1));
  put(journal() / "x.md", "X");
  put(journal() / "sub" / "y.md", "Y");
  // Neither this name nor the next one ends in a lower-case ".md", so the upload leaves both out.
  put(journal() / "X.MD", "never");
  put(journal() / "z.md.txt", "never");

  EXPECT_EQ(answer("trigger_sync"), json());

  EXPECT_EQ(read_text(journal() / "2026" / "a.md"), "A remote");
  EXPECT_EQ(read_text(journal() / "b.md"), "B remote");
  EXPECT_EQ(read_text(journal() / "c.md"), "C edited");
  EXPECT_EQ(read_text(journal() / "other" / "d.md"), "D remote");
  // Sorted by path, so that the check does not depend on the order in which the pushes arrived.
  std::vector<json> bodies = pushed();
  std::sort(bodies.begin(), bodies.end(), [](const json& a, const json& b) { return a["path"] < b["path"]; });
  EXPECT_EQ(bodies, (std::vector<json>{{{"content", "Y"}, {"path", "u1/sub/y.md"}},
                                       {{"content", "X"}, {"path", "u1/x.md"}}}));
  for (const auto& request : service.web().requests()) {
    EXPECT_EQ(request.header("Authorization"), "Bearer access-1") << request.path;
  }
  auto push = requests("POST", "/api/notes/push");
  ASSERT_FALSE(push.empty());
  EXPECT_EQ(push[0].header("Content-Type"), "application/json");
  // Parsed objects compare equal whatever the order of their keys, so the raw text is needed to
  // show that `content` is written first.
  EXPECT_EQ(push[0].body.find(R"({"content":)"), 0u) << push[0].body;

  // Now that the web service lists the pushed files, a second pass sends nothing, and the edit of the
  // listed c.md stays local.
  EXPECT_EQ(answer("trigger_sync"), json());
  // Still the two pushes of the first pass, since the record covers both passes.
  EXPECT_EQ(pushed().size(), 2u);
  EXPECT_EQ(service.note("u1/c.md")->content, "C remote");
}

// Each case lists one note with its own time, and the local copies share a single write time. One
// pass then decides them all, and both the requests made and the words on disk have to match the
// table.
TEST_F(NotesSync, DownloadDecisionComparesInstantsWithTheirOffsetsToTheNanosecond) {
  const UtcTime local = at("2026-03-01T10:00:00.123456789+00:00");
  struct Case {
    const char* name;
    std::optional<std::string> last_modified;
    bool exists_locally;
    bool downloads;
  };
  // Instants are compared, not clock readings: 19:00:00.123456790+09:00 is 10:00:00.123456790 UTC,
  // one nanosecond after the local file, so it downloads, while 10:00:01+09:00 is 01:00:01 UTC and
  // does not. A time that is absent or cannot be read leaves an existing file alone, but a missing
  // file is still fetched.
  const Case cases[] = {
      {"equal", "2026-03-01T10:00:00.123456789+00:00", true, false},
      {"one-ns-later", "2026-03-01T10:00:00.123456790+00:00", true, true},
      {"one-ns-earlier", "2026-03-01T10:00:00.123456788Z", true, false},
      {"equal-at-plus-nine", "2026-03-01T19:00:00.123456789+09:00", true, false},
      {"later-at-plus-nine", "2026-03-01T19:00:00.123456790+09:00", true, true},
      {"same-clock-at-plus-nine", "2026-03-01T10:00:01+09:00", true, false},
      {"absent", std::nullopt, true, false},
      {"not-a-time", "yesterday", true, false},
      {"absent-missing", std::nullopt, false, true},
      {"not-a-time-missing", "yesterday", false, true},
  };
  std::vector<std::string> expected;
  for (const Case& c : cases) {
    std::string rel = std::string(c.name) + ".md";
    service.put_note("u1/" + rel, "remote", c.last_modified);
    if (c.exists_locally) {
      put(journal() / rel, "local");
      // The file system has to store nanoseconds. A write time cut to microseconds would be
      // earlier than the listed one and turn the equal cases into downloads.
      set_last_write_time(journal() / rel, local);
    }
    if (c.downloads) expected.push_back("u1/" + rel);
  }
  EXPECT_EQ(answer("trigger_sync"), json());
  // Which notes were requested matters here, not the order, so both sides are sorted.
  std::vector<std::string> got = downloaded();
  std::sort(got.begin(), got.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(got, expected);
  for (const Case& c : cases) {
    EXPECT_EQ(read_text(journal() / (std::string(c.name) + ".md")), c.downloads ? "remote" : "local")
        << c.name;
  }
}

// One good path is listed among five that would lead out of the journal, so the single request
// also proves that the refused ones do not stop the pass.
TEST_F(NotesSync, DownloadQueryIsPercentEncodedAndRemotePathsThatLeaveTheFolderAreSkipped) {
  service.put_note("u1/a b/é.md", "encoded", "2026-03-01T10:00:00+00:00");
  // These are a parent step, a drive letter, a rest that is absolute once "u1/" is cut off
  // (/abs.md), parent steps written with backslashes, and a parent step without the prefix.
  for (const char* unsafe : {"u1/../x.md", "u1/C:/x.md", "u1//abs.md", "u1/a\\..\\x.md", "../y.md"}) {
    service.put_note(unsafe, "outside", "2026-03-01T10:00:00+00:00");
  }
  EXPECT_EQ(answer("trigger_sync"), json());

  auto requested = requests("GET", "/api/notes/file");
  ASSERT_EQ(requested.size(), 1u);
  // The space becomes %20 and the two UTF-8 bytes of é become %C3%A9, while the slashes between
  // folders stay as they are.
  EXPECT_EQ(requested[0].target, "/api/notes/file?path=u1/a%20b/%C3%A9.md");
  EXPECT_EQ(read_text(journal() / "a b" / "é.md"), "encoded");
  EXPECT_FALSE(fs::exists(journal().parent_path() / "x.md"));
  EXPECT_FALSE(fs::exists(journal().parent_path() / "y.md"));
  EXPECT_TRUE(pushed().empty());
}

// The explicit length 11 below keeps the NUL inside the strings: six characters of "u1/nul", the
// NUL itself and four of "a.md". Without it the constructor would stop at the NUL and both names
// would be "u1/nul".
TEST_F(NotesSync, ListedPathsWithControlCharactersAreRefusedWithALine) {
  // Two names that a NUL would cut short to the same file; the remote copies are newer than any local.
  const std::string cut[] = {std::string("u1/nul\0a.md", 11), std::string("u1/nul\0b.md", 11)};
  for (const std::string& path : cut) service.put_note(path, "cut", "2200-01-01T00:00:00+00:00");
  service.put_note("u1/line\nbreak.md", "control", "2200-01-01T00:00:00+00:00");
  service.put_note("u1/fine.md", "fine", "2200-01-01T00:00:00+00:00");

  testing::StderrCapture log;
  EXPECT_EQ(answer("trigger_sync"), json());
  for (const std::string& path : {cut[0], cut[1], std::string("u1/line\nbreak.md")}) {
    // The whole text is searched instead of single lines, because one of the paths contains a line
    // break and its message spans two lines.
    EXPECT_NE(log.text().find("download failed for " + path + ": invalid character in path\n"),
              std::string::npos)
        << path;
  }
  EXPECT_EQ(downloaded(), std::vector<std::string>{"u1/fine.md"});
  EXPECT_EQ(read_text(journal() / "fine.md"), "fine");
  // A default-made iterator is the end, so this counts the folder's entries. Just fine.md may be
  // there; a file named "nul" would mean that a path had been cut short.
  EXPECT_EQ(std::distance(fs::directory_iterator(journal()), {}), 1);
  EXPECT_TRUE(pushed().empty());
}

// Two links and two temporary files lie beside one ordinary note. The pass has to tell a link that
// stays inside the journal from one that leaves it, and a leftover of an ended process from a
// write that may still be going on.
TEST_F(NotesSync, LinksOutOfTheJournalAndLeftoversOfEndedWritesAreNotUploaded) {
  testing::TempDir outside;
  put(outside / "secret.md", "secret");
  put(journal() / "in.md", "in");
  fs::create_symlink(journal() / "in.md", journal() / "alias.md");
  fs::create_symlink(outside / "secret.md", journal() / "out.md");
  // The number in the name is the id of the writing process. This one has ended, so the pass
  // removes the file; the next name carries the id of the running test, so that file has to stay.
  const std::string stale = "in.md.tmp-" + std::to_string(testing::ended_process_id()) + "-0";
  const std::string live = "in.md.tmp-" + std::to_string(getpid()) + "-0";
  put(journal() / stale, "half");
  put(journal() / live, "half");

  EXPECT_EQ(answer("trigger_sync"), json());
  std::vector<std::string> paths;
  for (const json& body : pushed()) paths.push_back(body["path"]);
  std::sort(paths.begin(), paths.end());
  // alias.md leads to a file inside the journal and is pushed under its own name, while out.md
  // leads outside and is left out.
  EXPECT_EQ(paths, (std::vector<std::string>{"u1/alias.md", "u1/in.md"}));
  EXPECT_FALSE(fs::exists(journal() / stale));
  EXPECT_TRUE(fs::exists(journal() / live));
}

// A folder link out of the journal (as made to share a folder between tools) leads no download out of
// it, not even one that needs folders made; links that stay inside work, by an absolute or a relative
// target.
TEST_F(NotesSync, DownloadsThroughAFolderLinkOutOfTheJournalAreRefused) {
  testing::TempDir outside;
  fs::create_directories(journal() / "real");
  fs::create_directory_symlink(outside.path(), journal() / "linked");
  fs::create_directory_symlink(journal() / "real", journal() / "alias");
  // A relative target is resolved from the folder that holds the link, so this also leads to
  // journal/real.
  fs::create_directory_symlink("real", journal() / "relative");
  for (const char* path : {"u1/linked/planted.md", "u1/linked/deeper/planted2.md", "u1/alias/a.md",
                           "u1/relative/sub/b.md"}) {
    service.put_note(path, "remote", "2026-03-01T10:00:00+00:00");
  }

  testing::StderrCapture log;
  EXPECT_EQ(answer("trigger_sync"), json());
  for (const char* path : {"u1/linked/planted.md", "u1/linked/deeper/planted2.md"}) {
    EXPECT_NE(log.text().find(std::string("download failed for ") + path + ": path escapes notes root\n"),
              std::string::npos)
        << log.text();
  }
  // Zero entries shows that no note was written there and also that the folder "deeper" was not
  // made.
  EXPECT_EQ(std::distance(fs::directory_iterator(outside.path()), {}), 0);
  // The notes listed under alias and relative are found in the real folder that both links lead
  // to.
  EXPECT_EQ(read_text(journal() / "real" / "a.md"), "remote");
  EXPECT_EQ(read_text(journal() / "real" / "sub" / "b.md"), "remote");
}

TEST_F(NotesSync, LocalNamesWithControlCharactersAreNotUploaded) {
  // The literal is split because a hex escape takes every hex digit that follows: "\x01b.md" would
  // be read as the character 0x1B and then ".md".
  put(journal() / "a\x01" "b.md", "made by another program");
  put(journal() / "fine.md", "F");

  testing::StderrCapture log;
  EXPECT_EQ(answer("trigger_sync"), json());
  std::vector<std::string> paths;
  for (const json& body : pushed()) paths.push_back(body["path"]);
  EXPECT_EQ(paths, std::vector<std::string>{"u1/fine.md"});
  std::vector<std::string> lines;
  for (const std::string& line : log.lines()) {
    // Keeps upload lines alone, so that other output of the pass does not upset the exact
    // comparison.
    if (line.starts_with("upload failed for ")) lines.push_back(line);
  }
  // Upload lines name the file relative to the journal, without the u1 prefix that download lines
  // carry.
  EXPECT_EQ(lines, std::vector<std::string>{"upload failed for a\x01" "b.md: invalid character in path"});
}

// The request's total time-out comes from the timing record: a list that never comes ends the pass.
TEST_F(NotesSync, AStalledAnswerEndsThePassAtTheTimeOut) {
  host.configured.timing.sync_request_timeout = Millis(300);
  // Shared with the handler, which may still be running when the test ends.
  auto given_up = std::make_shared<std::atomic<bool>>(false);
  // Holds the answer back until the test has seen the time-out. The limit of 20 seconds lets the
  // server's thread end even if the test stops before it sets the flag.
  service.web().handle("GET", "/api/notes/list", [given_up](const testing::RecordedRequest&) {
    testing::wait_until([&] { return given_up->load(); }, std::chrono::seconds(20));
    return testing::FakeResponse{200, R"({"user_id":"u","base_prefix":"u1","files":[]})"};
  });

  std::string failure = error("trigger_sync");
  *given_up = true;
  // The rest of the text holds figures that differ from run to run, so the beginning alone is
  // compared.
  EXPECT_TRUE(failure.starts_with("http: Operation timed out after ")) << failure;
  EXPECT_EQ(answer("sync_status")["status"], "error: " + failure);
}

// Downloads run a few at once. Their lines come out in list order, between the lines of refused paths,
// even when the first download of a batch ends last.
TEST_F(NotesSync, LinesOfDownloadsMadeAtOnceKeepTheListOrder) {
  // Ten notes are listed and the sixth is refused without a request. Its line has to stand between
  // those of the fifth and the seventh, although it is known before their downloads end.
  std::vector<std::string> listed;
  for (int i = 0; i < 10; ++i) listed.push_back("u1/n" + std::to_string(i) + ".md");
  listed[5] = "u1/n5\x01.md";
  for (const std::string& path : listed) service.put_note(path, "x", "2200-01-01T00:00:00+00:00");
  service.web().handle("GET", "/api/notes/file", [this](const testing::RecordedRequest& request) {
    if (request.query.find("path")->second == "u1/n0.md") {
      // The first note is answered once four file requests are on record, so later ones can finish
      // before it. This needs downloads that overlap; made one by one, the wait would run to its
      // time-out.
      testing::wait_until([this] { return service.web().requests_to("/api/notes/file").size() >= 4; });
    }
    // Every download fails, so that each listed note leaves a line whose place can be checked.
    return testing::FakeResponse{404, ""};
  });

  testing::StderrCapture log;
  EXPECT_EQ(answer("trigger_sync"), json());
  std::vector<std::string> expected;
  for (const std::string& path : listed) {
    expected.push_back("download failed for " + path +
                       (path == listed[5] ? ": invalid character in path"
                                          : ": http: download " + path + " -> 404 Not Found"));
  }
  std::vector<std::string> lines;
  for (const std::string& line : log.lines()) {
    if (line.starts_with("download failed for ")) lines.push_back(line);
  }
  EXPECT_EQ(lines, expected);
}

// Counts the requests that a handler is answering at once.
class InFlight {
 public:
  // Runs `answer` as one request in flight.
  testing::FakeResponse count(const std::function<testing::FakeResponse()>& answer) {
    {
      // The lock covers the counting but not the call of `answer`. Held across the call, it would
      // let one request through at a time and the peak would stay at 1.
      std::lock_guard lock(mutex_);
      // The count goes up before the comparison, so the request counts itself: a lone request
      // gives a peak of 1.
      most_ = std::max(most_, ++now_);
    }
    testing::FakeResponse response = answer();
    std::lock_guard lock(mutex_);
    --now_;
    return response;
  }
  // The peak since the object was made. Nothing resets it between uses.
  size_t most() {
    std::lock_guard lock(mutex_);
    return most_;
  }

 private:
  // Guards both counters, which the handlers change from the server's threads.
  std::mutex mutex_;
  size_t now_ = 0;
  size_t most_ = 0;
};

// A first pass of many notes, over plain HTTP/1.1 and over HTTP/2 (nghttpx in front of the service),
// against a service that answers after varying pauses, so out of order: every note lands, the lines of
// the failed ones come in list order, and no more requests are in flight than the connections allow on
// HTTP/1.1 and the window allows on HTTP/2.
TEST_F(NotesSync, AWindowOfRequestsKeepsTheListOrderAndItsBound) {
  // Large enough to keep the window of requests full for a while. The same notes are fetched once
  // over each link.
  constexpr int kNotes = 300;
  std::vector<std::string> listed;
  for (int i = 0; i < kNotes; ++i) {
    // Spreads the notes over the folders 00 to 06; i = 10, for example, gives u1/03/n10.md.
    listed.push_back(fmt::format("u1/{:02}/n{}.md", i % 7, i));
    service.put_note(listed.back(), "note " + std::to_string(i), "2200-01-01T00:00:00+00:00");
  }
  std::sort(listed.begin(), listed.end());  // the service lists its notes by path
  InFlight in_flight;
  std::atomic<int> answered{0};
  service.web().handle("GET", "/api/notes/file", [&](const testing::RecordedRequest& request) {
    return in_flight.count([&] {
      const std::string& path = request.query.find("path")->second;
      // A pause of 0 to 2999 microseconds taken from the hash of the path, so it varies between
      // notes but stays the same for one note throughout the run.
      std::this_thread::sleep_for(std::chrono::microseconds(std::hash<std::string>()(path) % 3000));
      // Fails the answers numbered 3, 14, 25 and so on, which makes 27 of the first 300. The
      // number follows the arrival order, so the notes that fail are not known in advance and the
      // test works them out from the files that are missing.
      if (answered++ % 11 == 3) return testing::FakeResponse{404, ""};
      return testing::FakeResponse{200, service.note(path)->content, "text/markdown"};
    });
  });
  // Replaces the service's own push handler and stores nothing, so the local notes stay unlisted
  // and are sent again over the second link.
  service.web().handle("POST", "/api/notes/push", [&](const testing::RecordedRequest&) {
    return in_flight.count([] {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      return testing::FakeResponse{200, "{}"};
    });
  });

  testing::Http2Front front(service.web().port());
  // The client needs this certificate to accept the HTTP/2 front, whose URL is the second link.
  net::set_test_ca_file(testing::test_certificate().cert_pem);
  const struct {
    std::string base_url;
    size_t most_in_flight;
  } links[] = {{service.base_url(), net::kConnectionsPerServer}, {front.url(), net::kWindowHttp2}};
  for (const auto& link : links) {
    SCOPED_TRACE(link.base_url);
    // Empties the journal, so that the pass over the second link is a first pass too and finds
    // each listed note missing.
    fs::remove_all(journal());
    for (int i = 0; i < 40; ++i) put(journal() / fmt::format("local{}.md", i), "mine");
    host.configured.web_base_url = link.base_url;
    // The record goes on growing over both links, so each round counts from here.
    size_t requests_before = service.web().requests().size();
    testing::StderrCapture log;
    EXPECT_EQ(answer("trigger_sync"), json());

    std::vector<std::string> failed;
    std::vector<std::string> other_failures;
    for (const std::string& line : log.lines()) {
      // "download failed for " is 20 characters long and the path runs from there to the first
      // colon, so the note names in this test must not contain one.
      if (line.starts_with("download failed for ")) failed.push_back(line.substr(20, line.find(':') - 20));
      // Collects failures other than the planned 404 answers, such as a failed push or a broken
      // connection.
      if (line.find(" failed for ") != std::string::npos && !line.ends_with("-> 404 Not Found")) {
        other_failures.push_back(line);
      }
    }
    EXPECT_EQ(other_failures, std::vector<std::string>());
    std::vector<std::string> missing;
    for (const std::string& path : listed) {
      // Cuts off the three characters of "u1/" to get the path inside the journal.
      if (!fs::exists(journal() / path.substr(3))) {
        missing.push_back(path);
      } else {
        EXPECT_EQ(read_text(journal() / path.substr(3)), service.note(path)->content);
      }
    }
    // Without this, two empty lists would satisfy the next check even if no answer had failed.
    EXPECT_FALSE(failed.empty());
    // `missing` was filled in the order of the sorted list, so equality proves the order of the
    // lines and also that each failed note, and no other, has no file.
    EXPECT_EQ(failed, missing);
    // One list, 300 downloads and 40 pushes make 341 requests, so nothing was sent twice.
    EXPECT_EQ(service.web().requests().size() - requests_before, 1 + kNotes + 40);
    // The peak carries over from the first link, so what was reached there is held against the
    // second bound as well.
    EXPECT_LE(in_flight.most(), link.most_in_flight);
  }
  net::set_test_ca_file({});
}

// Three files fail in different ways: a download answered 404, a local file that cannot be read as
// text, and a push answered 500. A fourth file succeeds beside them.
TEST_F(NotesSync, FailuresOfSingleFilesAreUntaggedLinesAndThePassSucceeds) {
  service.put_note("u1/n.md", "N", "2026-03-01T10:00:00+00:00");
  service.web().respond("GET", "/api/notes/file", {404, ""});
  service.web().handle("POST", "/api/notes/push", [](const testing::RecordedRequest& request) {
    // The note is told by its path in the body: a push that names u1/broken.md gets 500, the
    // others 200.
    return testing::FakeResponse{request.body.find("u1/broken.md") != std::string::npos ? 500 : 200, "{}"};
  });
  // The byte 0xFF does not occur in valid UTF-8, so reading this note as text fails before a
  // request is made for it.
  put(journal() / "bad.md", "not \xff UTF-8");
  put(journal() / "broken.md", "B");
  put(journal() / "fine.md", "F");

  testing::StderrCapture log;
  EXPECT_EQ(answer("trigger_sync"), json());
  std::string lines = log.text();
  EXPECT_NE(lines.find("download failed for u1/n.md: http: download u1/n.md -> 404 Not Found\n"),
            std::string::npos)
      << lines;
  EXPECT_NE(lines.find("upload failed for bad.md: io: stream did not contain valid UTF-8\n"),
            std::string::npos);
  EXPECT_NE(lines.find("upload failed for broken.md: http: push u1/broken.md -> 500 Internal Server Error\n"),
            std::string::npos);
  EXPECT_EQ(lines.find("fine.md"), std::string::npos);
  EXPECT_FALSE(fs::exists(journal() / "n.md"));
  json status = answer("sync_status");
  // Failures of single files do not count as a failure of the pass, so the status returns to idle
  // and the time of success is recorded.
  EXPECT_EQ(status["status"], "idle");
  EXPECT_TRUE(status["last_sync"].is_string());
}

// A push answered with a redirect to another origin is not sent there: the answer is the push's
// failure line with its status.
TEST_F(NotesSync, APushRedirectedToAnotherOriginIsNotSentThere) {
  testing::FakeWebService elsewhere;
  // A client that follows a 307 repeats the POST with its body, which would carry the note's text
  // to the second server. The port differs, and that makes it another origin.
  service.web().respond("POST", "/api/notes/push",
                        {307, "", "text/plain", {{"Location", elsewhere.base_url() + "/api/notes/push"}}});
  put(journal() / "n.md", "private text");

  testing::StderrCapture log;
  EXPECT_EQ(answer("trigger_sync"), json());
  EXPECT_NE(log.text().find("upload failed for n.md: http: push u1/n.md -> 307 Temporary Redirect\n"),
            std::string::npos)
      << log.text();
  EXPECT_TRUE(elsewhere.requests().empty());
}

// The names in the folder `folder`, sorted.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// An editor's save: a new file renamed over the note.
void editor_save(const fs::path& note, const std::string& text) {
  // The temporary name does not end in ".md", so it does not look like a note, and the rename
  // replaces the note in one step with no moment when it is missing.
  testing::write_text(note.string() + ".editing", text);
  fs::rename(note.string() + ".editing", note);
}

// A save between the download decision and the replacement, by an editor or by `write_local_note`: the
// note keeps the user's words (it is newer than the download now), and nothing else is left beside it.
TEST_F(NotesSync, ANoteSavedAfterTheDownloadDecisionKeepsTheSave) {
  const std::vector<std::pair<std::string, std::function<void(const fs::path&)>>> saves{
      {"editor", [](const fs::path& note) { editor_save(note, "the user's words"); }},
      {"write_local_note",
       [this](const fs::path& note) {
         ASSERT_TRUE(write_note(journal(), note.filename().string(), "the user's words"));
       }},
  };
  for (const auto& [name, save] : saves) {
    const fs::path note = journal() / (name + ".md");
    service.put_note("u1/" + name + ".md", "the service's words", "2026-03-01T10:00:00+00:00");
    put(note, "old words");
    // One hour older than the listed copy, so the pass decides to download. The save made by the
    // hook then gives the note the current time.
    set_last_write_time(note, at("2026-03-01T09:00:00+00:00"));
    NotesSyncHooks hooks;
    // The path is compared because the hook is not tied to one note, and the journal still holds
    // the note of the previous round.
    hooks.replacing = [&](const fs::path& path) {
      if (path == note) save(path);
    };
    ASSERT_TRUE(run_notes_sync(host, host.state, hooks));
    EXPECT_EQ(read_text(note), "the user's words") << name;
    // Proves that the download was really made. Had the pass skipped it, the user's words would
    // have survived without a test of the replacement.
    EXPECT_EQ(downloaded().back(), "u1/" + name + ".md");
  }
  EXPECT_EQ(names_in(journal()), (std::vector<std::string>{"editor.md", "write_local_note.md"}));
}

// A new note saved again while its upload is read and sent: the later words go out in the same pass,
// and the next pass, which lists the note with the web service's later time, brings back those words.
TEST_F(NotesSync, ANoteSavedWhileItIsUploadedIsSentAgainInTheSamePass) {
  const fs::path note = journal() / "new.md";
  put(note, "first draft");
  bool saved = false;
  NotesSyncHooks hooks;
  hooks.read = [&](const fs::path& path) {
    // `exchange` returns the old value and sets the flag, so the save happens at the first read of
    // this note alone. Saving at each read would change the note again while it is being sent
    // again.
    if (path != note || std::exchange(saved, true)) return;
    editor_save(note, "the second, longer draft");
  };
  ASSERT_TRUE(run_notes_sync(host, host.state, hooks));
  EXPECT_TRUE(saved);
  std::vector<json> bodies = pushed();
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(bodies[1]["content"], "the second, longer draft");
  EXPECT_EQ(service.note("u1/new.md")->content, "the second, longer draft");

  EXPECT_EQ(answer("trigger_sync"), json());
  EXPECT_EQ(read_text(note), "the second, longer draft");
}

// Walks one host through failures at successive stages: a refused list, a list without its prefix,
// a journal folder that cannot be made, and no session. No pass succeeds, so `last_sync` stays
// null to the end.
TEST_F(NotesSync, StatusIsIdleWithoutTimeBeforeAnyPassAndShowsTheErrorOfAFailedPass) {
  const json no_args = json::object();
  // Compared as text, because here the order of the keys counts: `status` comes before
  // `last_sync`.
  EXPECT_EQ(sync_status(host, host.state, CommandArgs("sync_status", no_args))->dump(),
            R"({"status":"idle","last_sync":null})");

  service.web().respond("GET", "/api/notes/list", {401, "expired"});
  EXPECT_EQ(error("trigger_sync"), "http: /api/notes/list returned 401 Unauthorized");
  EXPECT_EQ(answer("sync_status"), (json{{"status", "error: http: /api/notes/list returned 401 Unauthorized"},
                                         {"last_sync", nullptr}}));

  // The answer is valid JSON but lacks `base_prefix`, and that is reported like a body that cannot
  // be decoded.
  service.web().respond("GET", "/api/notes/list", {200, R"({"user_id":"u","files":[]})"});
  EXPECT_EQ(error("trigger_sync"), "http: error decoding response body");

  // A file where the journal folder's parent should be: the system's text, without a context.
  fs::remove_all(home / "AI_Projects");
  put(home / "AI_Projects", "a file");
  EXPECT_EQ(error("trigger_sync"), "io: Not a directory (os error 20)");
  // Cleared away so that the next failure comes from the missing session and not from this file.
  fs::remove(home / "AI_Projects");

  size_t sent = service.web().requests().size();
  sign_out();
  EXPECT_EQ(error("trigger_sync"), "no auth session");
  EXPECT_EQ(answer("sync_status"), (json{{"status", "error: no auth session"}, {"last_sync", nullptr}}));
  // The same count as before the sign-out: without a session the pass ends before it sends a
  // request.
  EXPECT_EQ(service.web().requests().size(), sent);
}

TEST_F(NotesSync, StatusIsRunningDuringASlowPassAndOtherCommandsAreNotDelayed) {
  std::mutex mutex;
  std::condition_variable released_cv;
  bool released = false;
  service.web().handle("GET", "/api/notes/list", [&](const testing::RecordedRequest&) {
    std::unique_lock lock(mutex);
    // The condition is tested under the lock before and after each wake-up, so neither a stray
    // wake-up nor a release that came early leads to a wrong result.
    released_cv.wait(lock, [&] { return released; });
    return testing::FakeResponse{200, R"({"user_id":"u","base_prefix":"u1","files":[]})"};
  });
  const UtcTime start = utc_now();
  // Returns while the command is still running, and `slow` receives its answer later.
  auto slow = host.invoke("trigger_sync");
  // Once the list request is on record, the pass is known to be under way and held in the handler,
  // so the checks below do not race with its start.
  ASSERT_TRUE(testing::wait_until([&] { return !requests("GET", "/api/notes/list").empty(); }));

  EXPECT_EQ(answer("sync_status"), (json{{"status", "running"}, {"last_sync", nullptr}}));
  EXPECT_EQ(answer("shared_sync_trigger"), json(0));
  EXPECT_FALSE(slow->answered());
  {
    // Set under the same mutex that the handler waits with. Otherwise the change could fall
    // between its test of the flag and its sleep, and the notification would be lost.
    std::lock_guard lock(mutex);
    released = true;
  }
  released_cv.notify_all();

  auto done = slow->wait();
  // Two layers are checked: `done` is empty when no answer came, and its content is an error when
  // the pass failed.
  ASSERT_TRUE(done && *done) << (done ? done->error() : "no answer");
  json status = answer("sync_status");
  EXPECT_EQ(status["status"], "idle");
  std::string last = status["last_sync"];
  EXPECT_TRUE(last.ends_with("+00:00")) << last;
  auto parsed = parse_rfc3339(last);
  ASSERT_TRUE(parsed) << last;
  // `start` was taken before the command was sent, so a recorded time before it could not belong
  // to this pass.
  EXPECT_GE(*parsed, start);
}

}  // namespace
}  // namespace tulvik
