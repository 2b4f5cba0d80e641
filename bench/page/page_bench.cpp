// Page calls per second from a page in the real host (its test build) beside the same page in a bare
// WebKitGTK window whose script-message handler answers at once (tulvik_bare_window), and the host's
// start-up, memory and idle CPU. Needs a display and a D-Bus session: scripts/bench runs it under
// xvfb-run and dbus-run-session.
//
//   tulvik_page_bench [HOST_PROGRAM [BARE_WINDOW]]

// The page calls a quick command (`get_session`) and a task command (`updater_status`), awaited one by
// one and many in flight. The host loads it from a local HTTPS server standing in for the web service
// (reached through a local CONNECT proxy with a certificate only the test build trusts); the bare window
// from a plain local server. Start-up is the time from starting the program until the page's load
// event reaches the server; memory is the proportional set size of the program and every process below
// it three seconds after that; idle CPU is their processor time over the next ten seconds, while the
// page waits before its calls.
#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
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

constexpr int kIdleWaitMs = 16000;  // the page's wait before its calls: settling plus the idle window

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
async function report(r) {
  if (bare) window.webkit.messageHandlers.bench.postMessage('report:' + JSON.stringify(r));
  else await fetch('/report', { method: 'POST', body: JSON.stringify(r) });
}
window.addEventListener('load', () => {
  if (!bare) fetch('/loaded', { method: 'POST' });
  setTimeout(async () => {
    await rate('get_session', 500, false);
    await rate('updater_status', 500, true);
    const r = {};
    r.quick_awaited = await rate('get_session', 3000, false);
    r.quick_in_flight = await rate('get_session', 5000, true);
    r.task_awaited = await rate('updater_status', 3000, false);
    r.task_in_flight = await rate('updater_status', 5000, true);
    await report(r);
  }, bare ? 0 : IDLE_WAIT);
});
</script></body></html>)";

std::string page() {
  std::string text = kPage;
  text.replace(text.find("IDLE_WAIT"), 9, std::to_string(kIdleWaitMs));
  return text;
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

// The stand-in for the web service: the page, and what the page posts back.
class PageServer {
 public:
  explicit PageServer(const testing::TestCertificate& cert) : server_(cert.cert().c_str(), cert.key().c_str()) {
    server_.Get("/", [](const httplib::Request&, httplib::Response& r) { r.set_content(page(), "text/html"); });
    server_.Post("/loaded", [this](const httplib::Request&, httplib::Response&) {
      std::lock_guard lock(mutex_);
      if (!loaded_) loaded_ = Clock::now();
    });
    server_.Post("/report", [this](const httplib::Request& request, httplib::Response&) {
      std::lock_guard lock(mutex_);
      report_ = json::parse(request.body, nullptr, false);
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~PageServer() {
    server_.stop();
    thread_.join();
  }
  int port() const { return port_; }
  std::optional<Clock::time_point> loaded() {
    std::lock_guard lock(mutex_);
    return loaded_;
  }
  json report() {
    std::lock_guard lock(mutex_);
    return report_;
  }

 private:
  httplib::SSLServer server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::optional<Clock::time_point> loaded_;
  json report_;
};

struct HostFigures {
  double start_ms = 0;
  double pss_mib = 0;
  double idle_cpu_percent = 0;
  json calls;
};

std::optional<HostFigures> run_host(const fs::path& program) {
  testing::TempDir home;
  testing::TestCertificate cert({web_host()});
  PageServer server(cert);
  testing::ConnectProxy proxy(server.port());
  std::vector<std::pair<std::string, std::string>> env = {
      {"HOME", home.path().string()},
      {"XDG_DATA_HOME", (home / "data").string()},
      {"XDG_CACHE_HOME", (home / "cache").string()},
      {"XDG_CONFIG_HOME", (home / "config").string()},
      {"XDG_RUNTIME_DIR", (home / "runtime").string()},
      {"TULVIK_DISABLE_FILE_LOG", ""},
      {"TULVIK_TEST_PROXY", proxy.url()},
      {"https_proxy", proxy.url()},
      {"TULVIK_TEST_CERT", cert.cert().string()},
      {"TULVIK_TEST_CERT_HOSTS", web_host()},
  };
  fs::create_directories(home / "runtime");
  Clock::time_point start = Clock::now();
  testing::RunningProgram running(program, env);
  if (!testing::wait_until([&] { return server.loaded().has_value(); })) {
    std::fprintf(stderr, "the host's page did not load:\n%s\n", running.log().c_str());
    return std::nullopt;
  }
  HostFigures figures;
  figures.start_ms = std::chrono::duration<double, std::milli>(*server.loaded() - start).count();
  std::this_thread::sleep_until(*server.loaded() + std::chrono::seconds(3));
  figures.pss_mib = static_cast<double>(tree_pss_kib(running.pid())) / 1024.0;
  long ticks = tree_cpu_ticks(running.pid());
  std::this_thread::sleep_until(*server.loaded() + std::chrono::seconds(13));
  figures.idle_cpu_percent =
      static_cast<double>(tree_cpu_ticks(running.pid()) - ticks) * 100.0 / (10.0 * sysconf(_SC_CLK_TCK));
  if (!testing::wait_until([&] { return !server.report().is_null(); }, std::chrono::seconds(120))) {
    std::fprintf(stderr, "the host's page did not report:\n%s\n", running.log().c_str());
    return std::nullopt;
  }
  figures.calls = server.report();
  running.signal(SIGTERM);
  running.wait_exit(std::chrono::seconds(10));
  return figures;
}

json run_bare(const fs::path& bare_window) {
  httplib::Server server;
  server.Get("/", [](const httplib::Request&, httplib::Response& r) { r.set_content(page(), "text/html"); });
  int port = server.bind_to_any_port("127.0.0.1");
  std::thread thread([&] { server.listen_after_bind(); });
  testing::ToolOutput out =
      testing::run_tool({bare_window.string(), fmt::format("http://127.0.0.1:{}/?bare", port)});
  server.stop();
  thread.join();
  return json::parse(out.out, nullptr, false);
}

}  // namespace
}  // namespace tulvik::bench

int main(int argc, char** argv) {
  using namespace tulvik::bench;
  fs::path program = argc > 1 ? argv[1] : TULVIK_BENCH_HOST_PROGRAM;
  fs::path bare_window = argc > 2 ? argv[2] : TULVIK_BENCH_BARE_WINDOW;
  std::optional<HostFigures> host = run_host(program);
  json bare = run_bare(bare_window);
  if (!host || !bare.is_object()) {
    std::fprintf(stderr, "no figures\n");
    return 1;
  }
  std::printf("host: %s\n", program.c_str());
  std::printf("start to page loaded %.0f ms; memory %.0f MiB; idle CPU %.2f %%\n", host->start_ms, host->pss_mib,
              host->idle_cpu_percent);
  std::printf("%-26s %10s %10s %7s\n", "page calls per second", "host", "bare", "ratio");
  for (const char* key : {"quick_awaited", "quick_in_flight", "task_awaited", "task_in_flight"}) {
    double mine = host->calls.value(key, 0.0);
    double peer = bare.value(key, 0.0);
    std::printf("%-26s %10.0f %10.0f %7.2f\n", key, mine, peer, peer > 0 ? mine / peer : 0.0);
  }
  return 0;
}
