// Page calls per second from a page in the real host (its test build) beside the same page in a bare
// WebKitGTK window whose script-message handler answers at once (tulvik_bare_window), and the host's
// start-up, memory and idle CPU. Needs a display and a D-Bus session: scripts/bench runs it under
// xvfb-run and dbus-run-session. Both windows are started through tulvik_end_with_parent, so that they
// end with the benchmark also when it is killed.
//
//   tulvik_page_bench [HOST_PROGRAM [BARE_WINDOW]]

// The page calls a quick command (`get_session`) and a task command (`updater_status`), awaited one by
// one and many in flight. The host loads it from a local HTTPS server standing in for the web service
// (reached through a local CONNECT proxy with a certificate only the test build trusts); the bare window
// from a plain local server. Start-up is the time from starting the host until the page's load event
// reaches the server; memory is the proportional set size of the host and every process below it three
// seconds after that; idle CPU is their processor time over the next ten seconds, while the page waits
// for its first round.
//
// A round trip of a page call takes a few hundred microseconds, and how long depends on how the
// machine schedules and wakes the two processes at the time: one window's rate moves by half from one
// minute to the next. So both pages stay loaded and take turns, round by round, in the order bare, host,
// host, bare, ...; each figure is the median of its rounds.
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "config/build_settings.hpp"
#include "fakes/connect_proxy.hpp"
#include "support/desktop_session.hpp"
#include "support/temp_dir.hpp"

namespace tulvik::bench {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr int kRounds = 5;

// The page runs a round of calls each time its server answers "go" to its poll of /next, and reports
// the round's rates to /report; "wait" makes it poll again, "done" stops it.
constexpr const char* kPage = R"(<!doctype html><html><head><meta charset="utf-8"><title>page calls</title></head>
<body><script>
const bare = new URLSearchParams(location.search).has('bare');
let nextId = 1;
const pending = new Map();
window.__bench_answer = id => { const done = pending.get(id); pending.delete(id); done(); };
function call(cmd) {
  if (bare) {
    return new Promise(done => {
      const id = nextId++;
      pending.set(id, done);
      window.webkit.messageHandlers.bench.postMessage(String(id));
    });
  }
  return window.__TULVIK__.core.invoke(cmd, {}).then(() => {}, () => {});
}
async function rate(cmd, n, inFlight) {
  const start = performance.now();
  if (inFlight) {
    const all = [];
    for (let i = 0; i < n; i++) all.push(call(cmd));
    await Promise.all(all);
  } else {
    for (let i = 0; i < n; i++) await call(cmd);
  }
  return Math.round(n * 1000 / (performance.now() - start));
}
async function round() {
  await rate('get_session', 500, false);
  await rate('updater_status', 500, true);
  const r = {};
  r.quick_awaited = await rate('get_session', 3000, false);
  r.quick_in_flight = await rate('get_session', 5000, true);
  r.task_awaited = await rate('updater_status', 3000, false);
  r.task_in_flight = await rate('updater_status', 5000, true);
  return r;
}
window.addEventListener('load', async () => {
  fetch('/loaded', { method: 'POST' });
  for (;;) {
    const next = await (await fetch('/next', { method: 'POST' })).text();
    if (next === 'done') return;
    if (next === 'go') await fetch('/report', { method: 'POST', body: JSON.stringify(await round()) });
  }
});
</script></body></html>)";

constexpr const char* kMeasures[] = {"quick_awaited", "quick_in_flight", "task_awaited", "task_in_flight"};

// The arguments of tulvik_end_with_parent that start `program` with `args` so that it ends with the
// benchmark, however the benchmark ends.
std::vector<std::string> ending_with_benchmark(const fs::path& program, const std::vector<std::string>& args = {}) {
  std::vector<std::string> argv{std::to_string(getpid()), program.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

std::string web_host() { return std::string(config::kWebBaseUrl.substr(std::string_view("https://").size())); }

// The fields of /proc/PID/stat after the command name (state, parent, ...); empty when it is gone.
std::istringstream stat_fields(int pid) {
  std::ifstream stat(fmt::format("/proc/{}/stat", pid));
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  size_t close = text.rfind(')');
  return std::istringstream(close == std::string::npos ? std::string() : text.substr(close + 2));
}

// The process `root` and every process below it, found through the parents in /proc.
std::vector<int> process_tree(int root) {
  std::multimap<int, int> children;
  DIR* proc = opendir("/proc");
  for (dirent* entry = readdir(proc); entry != nullptr; entry = readdir(proc)) {
    int pid = std::atoi(entry->d_name);
    if (pid <= 0) continue;
    std::istringstream rest = stat_fields(pid);
    std::string state;
    int parent = 0;
    if (rest >> state >> parent) children.emplace(parent, pid);
  }
  closedir(proc);
  std::vector<int> tree{root};
  for (size_t i = 0; i < tree.size(); ++i) {
    auto [begin, end] = children.equal_range(tree[i]);
    for (auto it = begin; it != end; ++it) tree.push_back(it->second);
  }
  return tree;
}

// Proportional set size of the tree, in KiB.
long tree_pss_kib(int root) {
  long total = 0;
  for (int pid : process_tree(root)) {
    std::ifstream rollup(fmt::format("/proc/{}/smaps_rollup", pid));
    for (std::string line; std::getline(rollup, line);) {
      if (line.rfind("Pss:", 0) == 0) total += std::atol(line.c_str() + 4);
    }
  }
  return total;
}

// User and system clock ticks of the tree.
long tree_cpu_ticks(int root) {
  long total = 0;
  for (int pid : process_tree(root)) {
    std::istringstream rest = stat_fields(pid);
    std::string field;
    for (int i = 3; i <= 13; ++i) rest >> field;  // state .. cmajflt
    long user = 0, system = 0;
    rest >> user >> system;
    total += user + system;
  }
  return total;
}

// A page's server: the page, the time its load event arrived, and the turns in which the page runs its
// rounds of calls.
class PageServer {
 public:
  explicit PageServer(std::unique_ptr<httplib::Server> server) : server_(std::move(server)) {
    server_->Get("/", [](const httplib::Request&, httplib::Response& r) { r.set_content(kPage, "text/html"); });
    server_->Post("/loaded", [this](const httplib::Request&, httplib::Response&) {
      std::lock_guard lock(mutex_);
      if (!loaded_) loaded_ = Clock::now();
    });
    server_->Post("/next", [this](const httplib::Request&, httplib::Response& r) {
      std::unique_lock lock(mutex_);
      changed_.wait_for(lock, std::chrono::seconds(20), [this] { return turn_ || done_; });
      r.set_content(done_ ? "done" : turn_ ? "go" : "wait", "text/plain");
      turn_ = false;
    });
    server_->Post("/report", [this](const httplib::Request& request, httplib::Response&) {
      std::lock_guard lock(mutex_);
      report_ = json::parse(request.body, nullptr, false);
      changed_.notify_all();
    });
    port_ = server_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
  }
  ~PageServer() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
      changed_.notify_all();
    }
    server_->stop();
    thread_.join();
  }
  int port() const { return port_; }
  std::optional<Clock::time_point> loaded() {
    std::lock_guard lock(mutex_);
    return loaded_;
  }
  // Lets the page run one round and answers its rates; null when it does not report within two minutes.
  json round() {
    std::unique_lock lock(mutex_);
    report_ = nullptr;
    turn_ = true;
    changed_.notify_all();
    changed_.wait_for(lock, std::chrono::minutes(2), [this] { return !report_.is_null(); });
    return report_;
  }

 private:
  std::unique_ptr<httplib::Server> server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<Clock::time_point> loaded_;
  bool turn_ = false;  // the page's next poll starts a round
  bool done_ = false;  // the page's polls are answered "done"
  json report_;
};

// The host's test build with a home of its own, loading the page from the stand-in for the web service.
class Host {
 public:
  explicit Host(const fs::path& program)
      : cert_({web_host()}),
        server_(std::make_unique<httplib::SSLServer>(cert_.cert().c_str(), cert_.key().c_str())),
        proxy_(server_.port()),
        start_(Clock::now()),
        running_(TULVIK_BENCH_END_WITH_PARENT, environment(), ending_with_benchmark(program)) {}

  PageServer& server() { return server_; }
  Clock::time_point start() const { return start_; }
  const testing::RunningProgram& running() const { return running_; }

 private:
  std::vector<std::pair<std::string, std::string>> environment() const {
    auto env = testing::test_program_env(home_, proxy_.url(), cert_, web_host());
    env.emplace_back("TULVIK_DISABLE_FILE_LOG", "");
    return env;
  }

  testing::TempDir home_;
  testing::TestCertificate cert_;
  PageServer server_;
  testing::ConnectProxy proxy_;
  Clock::time_point start_;
  testing::RunningProgram running_;
};

// The bare window, loading the page from a plain local server.
class BareWindow {
 public:
  explicit BareWindow(const fs::path& program)
      : server_(std::make_unique<httplib::Server>()),
        running_(TULVIK_BENCH_END_WITH_PARENT, {},
                 ending_with_benchmark(program, {fmt::format("http://127.0.0.1:{}/?bare", server_.port())})) {}

  PageServer& server() { return server_; }

 private:
  PageServer server_;
  testing::RunningProgram running_;
};

struct HostFigures {
  double start_ms = 0;
  double pss_mib = 0;
  double idle_cpu_percent = 0;
};

// Start-up, memory and idle CPU of the host, whose page then waits for its first round.
std::optional<HostFigures> measure_host(Host& host) {
  if (!testing::wait_until([&] { return host.server().loaded().has_value(); })) {
    std::fprintf(stderr, "the host's page did not load:\n%s\n", host.running().log().c_str());
    return std::nullopt;
  }
  Clock::time_point loaded = *host.server().loaded();
  HostFigures figures;
  figures.start_ms = std::chrono::duration<double, std::milli>(loaded - host.start()).count();
  int pid = host.running().pid();
  std::this_thread::sleep_until(loaded + std::chrono::seconds(3));
  figures.pss_mib = static_cast<double>(tree_pss_kib(pid)) / 1024.0;
  long ticks = tree_cpu_ticks(pid);
  std::this_thread::sleep_until(loaded + std::chrono::seconds(13));
  figures.idle_cpu_percent =
      static_cast<double>(tree_cpu_ticks(pid) - ticks) * 100.0 / (10.0 * sysconf(_SC_CLK_TCK));
  return figures;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

}  // namespace
}  // namespace tulvik::bench

int main(int argc, char** argv) {
  using namespace tulvik::bench;
  fs::path program = argc > 1 ? argv[1] : TULVIK_BENCH_HOST_PROGRAM;
  fs::path bare_window = argc > 2 ? argv[2] : TULVIK_BENCH_BARE_WINDOW;
  Host host(program);
  std::optional<HostFigures> figures = measure_host(host);
  if (!figures) return 1;
  BareWindow bare(bare_window);
  std::vector<json> host_rounds, bare_rounds;
  for (int i = 0; i < kRounds; ++i) {
    PageServer* order[2] = {&bare.server(), &host.server()};
    if (i % 2 == 1) std::swap(order[0], order[1]);
    for (PageServer* server : order) {
      json rates = server->round();
      if (!rates.is_object()) {
        std::fprintf(stderr, "a page did not report its round:\n%s\n", host.running().log().c_str());
        return 1;
      }
      (server == &host.server() ? host_rounds : bare_rounds).push_back(rates);
    }
  }
  std::printf("host: %s\n", program.c_str());
  std::printf("start to page loaded %.0f ms; memory %.0f MiB; idle CPU %.2f %%\n", figures->start_ms,
              figures->pss_mib, figures->idle_cpu_percent);
  std::printf("%-24s %8s %8s %6s   %s\n", "page calls per second", "host", "bare", "ratio", "ratio of each round");
  for (const char* key : kMeasures) {
    std::vector<double> mine, peer;
    std::string each;
    for (int i = 0; i < kRounds; ++i) {
      mine.push_back(host_rounds[i].value(key, 0.0));
      peer.push_back(bare_rounds[i].value(key, 0.0));
      each += fmt::format(" {:.2f}", peer.back() > 0 ? mine.back() / peer.back() : 0.0);
    }
    double a = median(mine), b = median(peer);
    std::printf("%-24s %8.0f %8.0f %6.2f  %s\n", key, a, b, b > 0 ? a / b : 0.0, each.c_str());
  }
  std::printf("(median of %d rounds each, taken in turn)\n", kRounds);
  return 0;
}
