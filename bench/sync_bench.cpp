// The first journal sync of a journal of 100 and 1,000 notes against a local HTTPS server, trusting a
// store as large as the system's (the system's CA bundle with the test certificate added), beside a
// plain libcurl loop (its peer) that makes the same requests one after another over one kept-alive
// connection.
// scripts/bench prints the ratio of each pair.
#include <curl/curl.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "fakes/server_thread.hpp"
#include "fakes/test_certificate.hpp"
#include "features/account/auth.hpp"
#include "features/account/web_api.hpp"
#include "features/journal/journal_sync.hpp"
#include "net/test_trust.hpp"
#include "support/fake_host.hpp"
#include "support/percent.hpp"
#include "support/rfc3339.hpp"
#include "support/temp_dir.hpp"

namespace tulvik::bench {
namespace {

namespace fs = std::filesystem;

constexpr const char* kSystemBundle = "/etc/ssl/certs/ca-certificates.crt";

// Note i of a journal: one a day, in year and month folders.
std::string note_path(int i) { return fmt::format("{}/{:02}/{:02}.md", 2000 + i / 372, i / 31 % 12 + 1, i % 31 + 1); }

// A notes service over TLS on 127.0.0.1 that lists `notes` notes of 2 KiB and serves each one. It
// keeps connections open and sends without delay, as a web service in front of the program would.
class NotesServer {
 public:
  explicit NotesServer(int notes)
      : server_(testing::test_certificate().cert_pem.c_str(), testing::test_certificate().key_pem.c_str()) {
    nlohmann::json files = nlohmann::json::array();
    for (int i = 0; i < notes; ++i) {
      files.push_back({{"path", "u1/" + note_path(i)}, {"last_modified", "2020-01-01T00:00:00Z"}});
    }
    list_ = nlohmann::json{{"user_id", "u-1"}, {"base_prefix", "u1"}, {"files", files}}.dump();
    server_.set_keep_alive_max_count(100000);
    server_.set_tcp_nodelay(true);
    server_.Get("/api/notes/list", [this](const httplib::Request&, httplib::Response& r) {
      r.set_content(list_, "application/json");
    });
    server_.Get("/api/notes/file", [this](const httplib::Request&, httplib::Response& r) {
      r.set_content(note_, "text/markdown");
    });
    running_ = std::make_unique<testing::ServerThread>(server_);
  }

  std::string url() const { return running_->url("https"); }
  const std::string& list() const { return list_; }

 private:
  httplib::SSLServer server_;
  std::string list_;
  std::string note_ = std::string(2048, 'n');
  std::unique_ptr<testing::ServerThread> running_;
};

// The system's CA bundle with the test certificate appended, trusted in place of the system's store.
const fs::path& trust_file() {
  static testing::TempDir dir;
  static fs::path file = [] {
    fs::path path = dir / "bundle.pem";
    std::ofstream out(path, std::ios::binary);
    out << std::ifstream(kSystemBundle, std::ios::binary).rdbuf() << '\n'
        << std::ifstream(testing::test_certificate().cert_pem, std::ios::binary).rdbuf();
    return path;
  }();
  return file;
}

const NotesServer& server(int notes) {
  static std::map<int, std::unique_ptr<NotesServer>> servers;
  std::unique_ptr<NotesServer>& s = servers[notes];
  if (!s) s = std::make_unique<NotesServer>(notes);
  return *s;
}

void BM_JournalFirstSync(benchmark::State& state) {
  const NotesServer& notes = server(static_cast<int>(state.range(0)));
  testing::TempDir home;
  setenv("HOME", home.path().c_str(), 1);
  testing::FakeHost host;
  host.set_app_data_dir(home / "app-data");
  int64_t in_a_day = std::chrono::floor<std::chrono::seconds>(utc_now()).time_since_epoch().count() + 86400;
  if (!save_session(host, {"access-1", "refresh-1", in_a_day, "u-1", "me@example.com"})) {
    state.SkipWithError("no session");
    return;
  }
  set_web_base_url(notes.url());
  net::set_test_ca_file(trust_file());
  const fs::path journal = home / "AI_Projects" / "Self" / "journals";
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(journal);
    state.ResumeTiming();
    if (!run_notes_sync(host, host.state)) state.SkipWithError("the sync failed");
  }
  if (!fs::exists(journal / note_path(0))) state.SkipWithError("nothing was downloaded");
  net::set_test_ca_file({});
  set_web_base_url({});
}

size_t discard(char*, size_t size, size_t count, void*) { return size * count; }

// The same requests as the sync's first pass, made by one easy handle that keeps its connection.
void BM_JournalFirstSync_Peer(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  const NotesServer& notes = server(count);
  for (auto _ : state) {
    CURL* easy = curl_easy_init();
    curl_easy_setopt(easy, CURLOPT_CAINFO, trust_file().c_str());
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, discard);
    curl_slist* headers = curl_slist_append(nullptr, "Authorization: Bearer access-1");
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    std::string list = notes.url() + "/api/notes/list";
    curl_easy_setopt(easy, CURLOPT_URL, list.c_str());
    bool ok = curl_easy_perform(easy) == CURLE_OK;
    for (int i = 0; i < count && ok; ++i) {
      std::string file = notes.url() + "/api/notes/file?path=" + percent_encode_path("u1/" + note_path(i));
      curl_easy_setopt(easy, CURLOPT_URL, file.c_str());
      ok = curl_easy_perform(easy) == CURLE_OK;
    }
    curl_slist_free_all(headers);
    curl_easy_cleanup(easy);
    if (!ok) state.SkipWithError("a request failed");
  }
}

BENCHMARK(BM_JournalFirstSync)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1);
BENCHMARK(BM_JournalFirstSync_Peer)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1);

}  // namespace
}  // namespace tulvik::bench
