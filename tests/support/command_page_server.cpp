#include "support/command_page_server.hpp"

namespace tulvik::testing {
namespace {

using nlohmann::json;

constexpr const char* kCommandPage = R"(<!doctype html><html><head><meta charset="utf-8"><title>Tulvik test page</title>
</head><body><script>
(async () => {
  for (;;) {
    const next = await fetch('/next');
    if (next.status !== 200) continue;
    const [cmd, args] = await next.json();
    let outcome;
    try { outcome = { cmd, ok: true, value: await window.__TULVIK__.core.invoke(cmd, args) }; }
    catch (e) { outcome = { cmd, ok: false, value: e }; }
    await fetch('/report', { method: 'POST', body: JSON.stringify(outcome) });
  }
})();
</script></body></html>)";

}  // namespace

CommandPageServer::CommandPageServer(const TestCertificate& cert)
    : server_(cert.cert().c_str(), cert.key().c_str()) {
  server_.Get("/", [](const httplib::Request&, httplib::Response& response) {
    response.set_content(kCommandPage, "text/html; charset=utf-8");
  });
  server_.Get("/next", [this](const httplib::Request&, httplib::Response& response) {
    std::unique_lock lock(mutex_);
    // Held until the test hands out a call, for a few seconds at most: the page then asks again.
    cv_.wait_for(lock, std::chrono::seconds(5), [this] { return stopping_ || !calls_.empty(); });
    if (stopping_ || calls_.empty()) {
      response.status = 204;
      return;
    }
    response.set_content(calls_.front().dump(), "application/json");
    calls_.pop_front();
  });
  server_.Post("/report", [this](const httplib::Request& request, httplib::Response&) {
    std::lock_guard lock(mutex_);
    reports_.push_back(json::parse(request.body, nullptr, false));
  });
  thread_ = std::make_unique<ServerThread>(server_);
}

CommandPageServer::~CommandPageServer() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  cv_.notify_all();
  thread_.reset();
}

void CommandPageServer::hand_out(const std::string& cmd, const json& args) {
  {
    std::lock_guard lock(mutex_);
    calls_.push_back(json::array({cmd, args}));
  }
  cv_.notify_all();
}

json CommandPageServer::call(const std::string& cmd, const json& args) {
  size_t before = report_count();
  hand_out(cmd, args);
  if (!wait_until([&] { return report_count() > before; })) return nullptr;
  std::lock_guard lock(mutex_);
  return reports_[before];
}

size_t CommandPageServer::report_count() {
  std::lock_guard lock(mutex_);
  return reports_.size();
}

}  // namespace tulvik::testing
