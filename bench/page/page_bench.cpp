// Page calls per second from a page in the real host (its test build) beside the same page in a bare
// WebKitGTK window whose script-message handler answers at once (tulvik_bare_window), and the host's
// start-up, memory and idle CPU. Needs a display and a D-Bus session: scripts/bench runs it under
// xvfb-run and dbus-run-session. Both windows are started through tulvik_end_with_parent, so that they
// end with the benchmark also when it is killed.
//
//   tulvik_page_bench [HOST_PROGRAM [BARE_WINDOW]]

// The page calls a quick command (`get_session`) and a task command (`updater_status`), awaited one by
// one and many in flight. The host loads it from a local HTTPS server standing in for the web service
// (reached through a local CONNECT proxy with a certificate only the test build trusts), and the bare
// window the same way. Start-up is the time from starting a program until the page's load event
// reaches the server; memory is the proportional set size of the program and every process below it
// three seconds after that; idle CPU is their processor time over the next ten seconds, while the page
// waits for its first round. Each of the three is taken for five pairs of starts, host and bare window
// in turn (bare first in the first pair, host first in the next, ...), each program alone on the
// machine; each figure is the median of its starts, and the ratio host/bare is given with the ratio of
// each pair.
//
// A round trip of a page call takes a few hundred microseconds, and how long depends on how the
// machine schedules and wakes the two processes at the time: one window's rate moves by half from one
// minute to the next. So both pages stay loaded and take turns, round by round, in the order bare, host,
// host, bare, ...; each figure is the median of its rounds.
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "fakes/connect_proxy.hpp"
#include "support/desktop_session.hpp"
#include "support/page_server.hpp"
#include "support/temp_dir.hpp"

namespace tulvik::bench {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr int kRounds = 5;

// The page reports its load event to /report, then runs a round of calls each time its server hands one
// out from /next, and reports the round's rates to /report.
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
  fetch('/report', { method: 'POST', body: JSON.stringify({ loaded: true }) });
  for (;;) {
    const next = await fetch('/next');
    if (next.status !== 200) continue;
    await next.json();
    await fetch('/report', { method: 'POST', body: JSON.stringify(await round()) });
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

// The pages of the benchmark's servers: the one page, for the host and for the bare window.
std::map<std::string, testing::PageServer::Page> bench_pages() { return {{"/", {kPage}}}; }

// Lets the page of `server` run one round and answers its rates; null when it does not report within
// two minutes.
json run_round(testing::PageServer& server) {
  size_t reported = server.reports().size();
  server.hand_out("round");
  return server.report_after(reported, std::chrono::minutes(2));
}

// The host's test build with a home of its own, loading the page from the stand-in for the web service.
class Host {
 public:
  explicit Host(const fs::path& program)
      : cert_({testing::web_host()}),
        server_(cert_, bench_pages()),
        proxy_(server_.port()),
        start_(Clock::now()),
        running_(TULVIK_BENCH_END_WITH_PARENT, environment(), ending_with_benchmark(program)) {}

  testing::PageServer& server() { return server_; }
  Clock::time_point start() const { return start_; }
  const testing::RunningProgram& running() const { return running_; }

 private:
  std::vector<std::pair<std::string, std::string>> environment() const {
    auto env = testing::test_program_env(home_, proxy_.url(), cert_, testing::web_host());
    env.emplace_back("TULVIK_DISABLE_FILE_LOG", "");
    return env;
  }

  testing::TempDir home_;
  testing::TestCertificate cert_;
  testing::PageServer server_;
  testing::ConnectProxy proxy_;
  Clock::time_point start_;
  testing::RunningProgram running_;
};

// The bare window, loading the page as the host does: from an HTTPS server for the web service's host,
// reached through a CONNECT proxy, with the server's certificate allowed for that host, and with a home
// of its own, so that it starts with empty caches (of compiled shaders too) as the host does.
class BareWindow {
 public:
  explicit BareWindow(const fs::path& program)
      : cert_({testing::web_host()}),
        server_(cert_, bench_pages()),
        proxy_(server_.port()),
        start_(Clock::now()),
        running_(TULVIK_BENCH_END_WITH_PARENT, testing::home_env(home_),
                 ending_with_benchmark(program, {"https://" + testing::web_host() + "/?bare", proxy_.url(),
                                                 cert_.cert().string(), testing::web_host()})) {}

  testing::PageServer& server() { return server_; }
  Clock::time_point start() const { return start_; }
  const testing::RunningProgram& running() const { return running_; }

 private:
  testing::TempDir home_;
  testing::TestCertificate cert_;
  testing::PageServer server_;
  testing::ConnectProxy proxy_;
  Clock::time_point start_;
  testing::RunningProgram running_;
};

struct StartFigures {
  double start_ms = 0;
  double pss_mib = 0;
  double idle_cpu_percent = 0;
};

// Waits for the page's load event, its first report; false, with the program's log, when it does not come.
template <class Program>
bool wait_for_load(Program& program) {
  if (!program.server().report_after(0).is_null()) return true;
  std::fprintf(stderr, "a page did not load:\n%s\n", program.running().log().c_str());
  return false;
}

// Start-up, memory and idle CPU of a started host or bare window, whose page then waits for its first
// round; none when the page does not load.
template <class Program>
std::optional<StartFigures> measure_start(Program& program) {
  if (!wait_for_load(program)) return std::nullopt;
  Clock::time_point loaded = Clock::now();
  StartFigures figures;
  figures.start_ms = std::chrono::duration<double, std::milli>(loaded - program.start()).count();
  int pid = program.running().pid();
  std::this_thread::sleep_until(loaded + std::chrono::seconds(3));
  figures.pss_mib = static_cast<double>(tree_pss_kib(pid)) / 1024.0;
  long ticks = tree_cpu_ticks(pid);
  std::this_thread::sleep_until(loaded + std::chrono::seconds(13));
  figures.idle_cpu_percent =
      static_cast<double>(tree_cpu_ticks(pid) - ticks) * 100.0 / (10.0 * sysconf(_SC_CLK_TCK));
  return figures;
}

template <class Program>
std::optional<StartFigures> start_and_measure(const fs::path& program) {
  Program started(program);
  return measure_start(started);
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// The ratio of two figures as text; "-" where the peer's is 0 (idle CPU under one clock tick), as no
// ratio says how the two compare then.
std::string ratio(double mine, double peer) {
  return peer > 0 ? fmt::format("{:.2f}", mine / peer) : "-";
}

void print_header(const char* table, const char* each) {
  std::printf("%-24s %8s %8s %6s   %s\n", table, "host", "bare", "ratio", each);
}

// A line of a table: the medians of the host's figures and the bare window's, their ratio, and the ratio
// of each pair of figures taken together.
void print_row(const char* name, const std::vector<double>& mine, const std::vector<double>& peer, int decimals) {
  std::string each;
  for (size_t i = 0; i < mine.size(); ++i) each += " " + ratio(mine[i], peer[i]);
  double a = median(mine), b = median(peer);
  std::printf("%-24s %8.*f %8.*f %6s  %s\n", name, decimals, a, decimals, b, ratio(a, b).c_str(), each.c_str());
}

std::vector<double> field_of(const std::vector<StartFigures>& starts, double StartFigures::*field) {
  std::vector<double> values;
  for (const StartFigures& figures : starts) values.push_back(figures.*field);
  return values;
}

}  // namespace
}  // namespace tulvik::bench

int main(int argc, char** argv) {
  using namespace tulvik::bench;
  fs::path program = argc > 1 ? argv[1] : TULVIK_BENCH_HOST_PROGRAM;
  fs::path bare_window = argc > 2 ? argv[2] : TULVIK_BENCH_BARE_WINDOW;
  // The first window of the D-Bus session also starts its accessibility bus, which a desktop has running
  // already: a start of the bare window that is not counted goes first.
  {
    BareWindow first(bare_window);
    if (!wait_for_load(first)) return 1;
  }
  std::vector<StartFigures> host_starts, bare_starts;
  for (int i = 0; i < kRounds; ++i) {
    for (bool host_turn : {i % 2 == 1, i % 2 == 0}) {
      std::optional<StartFigures> figures = host_turn ? start_and_measure<Host>(program)
                                                      : start_and_measure<BareWindow>(bare_window);
      if (!figures) return 1;
      (host_turn ? host_starts : bare_starts).push_back(*figures);
    }
  }
  Host host(program);
  BareWindow bare(bare_window);
  if (!wait_for_load(host) || !wait_for_load(bare)) return 1;
  std::vector<json> host_rounds, bare_rounds;
  for (int i = 0; i < kRounds; ++i) {
    tulvik::testing::PageServer* order[2] = {&bare.server(), &host.server()};
    if (i % 2 == 1) std::swap(order[0], order[1]);
    for (tulvik::testing::PageServer* server : order) {
      json rates = run_round(*server);
      if (!rates.is_object()) {
        std::fprintf(stderr, "a page did not report its round:\n%s\n", host.running().log().c_str());
        return 1;
      }
      (server == &host.server() ? host_rounds : bare_rounds).push_back(rates);
    }
  }
  std::printf("host: %s\n", program.c_str());
  print_header("start-up", "ratio of each pair");
  print_row("start to page loaded ms", field_of(host_starts, &StartFigures::start_ms),
            field_of(bare_starts, &StartFigures::start_ms), 0);
  print_row("memory MiB", field_of(host_starts, &StartFigures::pss_mib), field_of(bare_starts, &StartFigures::pss_mib),
            1);
  print_row("idle CPU %", field_of(host_starts, &StartFigures::idle_cpu_percent),
            field_of(bare_starts, &StartFigures::idle_cpu_percent), 2);
  std::printf("(median of %d pairs of starts, taken in turn)\n", kRounds);
  print_header("page calls per second", "ratio of each round");
  for (const char* key : kMeasures) {
    std::vector<double> mine, peer;
    for (int i = 0; i < kRounds; ++i) {
      mine.push_back(host_rounds[i].value(key, 0.0));
      peer.push_back(bare_rounds[i].value(key, 0.0));
    }
    print_row(key, mine, peer, 0);
  }
  std::printf("(median of %d rounds each, taken in turn)\n", kRounds);
  return 0;
}
