// The first journal sync of a journal of 100 and 1,000 notes against a local HTTPS server, trusting a
// store as large as the system's (the system's CA bundle with the test certificate added), beside a
// plain libcurl loop (its peer) that makes the same requests one after another over one kept-alive
// connection. Then the first sync of 1,000 notes over a link with a delay (0 or 20 ms each way), over
// HTTP/1.1 and over HTTP/2, beside the curl program making the same requests at once; and the memory
// that the first sync of 10,000 notes holds above the idle program.
// scripts/bench prints the ratio of each pair, and the figures without a pair.
#include <curl/curl.h>

#include <cstdlib>
#include <algorithm>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <tuple>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "delay_relay.hpp"
#include "fakes/http2_front.hpp"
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
    // A worker per connection that clients at once keep open (curl --parallel-max 16 included).
    server_.new_task_queue = [] { return new httplib::ThreadPool(64); };
    server_.Get("/api/notes/list", [this](const httplib::Request&, httplib::Response& r) {
      r.set_content(list_, "application/json");
    });
    server_.Get("/api/notes/file", [this](const httplib::Request&, httplib::Response& r) {
      r.set_content(note_, "text/markdown");
    });
    running_ = std::make_unique<testing::ServerThread>(server_);
  }

  std::string url() const { return running_->url("https"); }
  int port() const { return running_->port(); }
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

// Runs the program's first sync of the journal, for each iteration, against the notes service at
// `base_url`; answers whether it went well.
bool first_syncs(benchmark::State& state, const std::string& base_url, const std::function<void()>& each = {}) {
  testing::TempDir home;
  setenv("HOME", home.path().c_str(), 1);
  testing::FakeHost host;
  host.set_app_data_dir(home / "app-data");
  int64_t in_a_day = std::chrono::floor<std::chrono::seconds>(utc_now()).time_since_epoch().count() + 86400;
  if (!save_session(host, {"access-1", "refresh-1", in_a_day, "u-1", "me@example.com"})) {
    state.SkipWithError("no session");
    return false;
  }
  host.configured.web_base_url = base_url;
  net::set_test_ca_file(trust_file());
  const fs::path journal = home / "AI_Projects" / "Self" / "journals";
  std::string failure;
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(journal);
    if (each) each();
    state.ResumeTiming();
    auto done = run_notes_sync(host, host.state);
    if (!done && failure.empty()) failure = "the sync failed: " + done.error();
  }
  net::set_test_ca_file({});
  bool ok = failure.empty();
  if (!ok) state.SkipWithError(failure.c_str());
  if (ok && !fs::exists(journal / note_path(0))) state.SkipWithError("nothing was downloaded");
  return ok;
}

void BM_JournalFirstSync(benchmark::State& state) {
  first_syncs(state, server(static_cast<int>(state.range(0))).url());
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

// The notes service behind a link: reached through a relay that delays each chunk `delay_ms` each way,
// straight (HTTP/1.1 over TLS) or with nghttpx in front (HTTP/2 over TLS). The relays and fronts stay
// for the whole run.
std::string link_url(int notes, int delay_ms, int http) {
  struct Link {
    std::unique_ptr<testing::Http2Front> front;
    std::unique_ptr<DelayRelay> relay;
  };
  static std::map<std::tuple<int, int, int>, Link> links;
  Link& link = links[{notes, delay_ms, http}];
  if (!link.relay) {
    int port = server(notes).port();
    if (http == 2) {
      link.front = std::make_unique<testing::Http2Front>(port, true);
      port = link.front->port();
    }
    link.relay = std::make_unique<DelayRelay>(port, std::chrono::milliseconds(delay_ms));
  }
  return "https://127.0.0.1:" + std::to_string(link.relay->port());
}

// Arguments: delay each way in ms, HTTP version (1 or 2).
void BM_JournalFirstSyncLink(benchmark::State& state) {
  first_syncs(state, link_url(1000, static_cast<int>(state.range(0)), static_cast<int>(state.range(1))));
}

// The real curl program making the same requests (the list, then every note, with the bearer token),
// `parallel_max` at once, over HTTP/2 when `http2`.
void run_curl(benchmark::State& state, const std::string& base_url, int notes, int parallel_max, bool http2) {
  testing::TempDir dir;
  fs::path config = dir / "requests";
  {
    std::ofstream out(config);
    out << "url = \"" << base_url << "/api/notes/list\"\noutput = \"/dev/null\"\n";
    for (int i = 0; i < notes; ++i) {
      out << "url = \"" << base_url << "/api/notes/file?path=" << percent_encode_path("u1/" + note_path(i))
          << "\"\noutput = \"/dev/null\"\n";
    }
  }
  std::string command = fmt::format(
      "curl --silent --no-progress-meter --show-error --fail --cacert '{}' -H 'Authorization: Bearer access-1' --parallel "
      "--parallel-max {} {} -K '{}'",
      trust_file().string(), parallel_max, http2 ? "--http2" : "--http1.1", config.string());
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) state.SkipWithError("curl failed");
  }
}

// curl --parallel-max 6 over HTTP/1.1, or --http2 --parallel-max 100 over HTTP/2.
void BM_JournalFirstSyncLink_Peer(benchmark::State& state) {
  bool http2 = state.range(1) == 2;
  run_curl(state, link_url(1000, static_cast<int>(state.range(0)), static_cast<int>(state.range(1))), 1000,
           http2 ? 100 : 6, http2);
}

// curl --parallel-max 16 over HTTP/1.1, for comparison.
void BM_CurlLinkParallel16(benchmark::State& state) {
  run_curl(state, link_url(1000, static_cast<int>(state.range(0)), 1), 1000, 16, false);
}

// The memory that the first sync of 10,000 notes holds above the idle program: the peak resident size
// of the process during the pass (VmHWM, reset through /proc/self/clear_refs before it) less the
// resident size just before it (VmRSS). The service runs in this process too, so the figure includes
// what it holds while answering.
uint64_t status_kib(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(field + ":")) return std::stoull(line.substr(field.size() + 1));
  }
  return 0;
}

void BM_JournalFirstSyncMemory(benchmark::State& state) {
  const NotesServer& notes = server(10000);
  uint64_t idle = 0;
  uint64_t most = 0;
  auto reset_peak = [&] {
    std::ofstream("/proc/self/clear_refs") << "5";
    idle = status_kib("VmRSS");
  };
  auto tracked = [&] {
    if (idle != 0) most = std::max(most, status_kib("VmHWM") - idle);
    reset_peak();
  };
  first_syncs(state, notes.url(), tracked);
  most = std::max(most, status_kib("VmHWM") - idle);
  state.counters["MiB_above_idle"] = static_cast<double>(most) / 1024;
}

BENCHMARK(BM_JournalFirstSync)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1);
BENCHMARK(BM_JournalFirstSync_Peer)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1);
BENCHMARK(BM_JournalFirstSyncLink)->ArgsProduct({{0, 20}, {1, 2}})->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_JournalFirstSyncLink_Peer)->ArgsProduct({{0, 20}, {1, 2}})->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_CurlLinkParallel16)->Arg(0)->Arg(20)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_JournalFirstSyncMemory)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

}  // namespace
}  // namespace tulvik::bench
