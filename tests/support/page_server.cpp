/*
 * Serves fixed pages and passes JSON both ways between the test's thread and the pages. The
 * handlers run on the server's threads and share the request, report and hand-out lists with the
 * test under one mutex. One condition variable announces new reports, new values to hand out and
 * the shutdown.
 */
#include "support/page_server.hpp"

namespace tulvik::testing {

using nlohmann::json;

PageServer::PageServer(const TestCertificate& cert, std::map<std::string, Page> pages)
    : PageServer(std::make_unique<httplib::SSLServer>(cert.cert().c_str(), cert.key().c_str()),
                 std::move(pages)) {}

PageServer::PageServer(std::map<std::string, Page> pages)
    : PageServer(std::make_unique<httplib::Server>(), std::move(pages)) {}

PageServer::PageServer(std::unique_ptr<httplib::Server> server, std::map<std::string, Page> pages)
    : server_(std::move(server)), pages_(std::move(pages)) {
  // Before the pages' pattern, which would match it too.
  server_->Get("/next", [this](const httplib::Request&, httplib::Response& response) {
    // The wait gives the mutex up, so other requests and the test go on while this one is held.
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(20), [this] { return stopping_ || !handed_out_.empty(); });
    if (stopping_ || handed_out_.empty()) {
      response.status = 204;
      return;
    }
    response.set_content(handed_out_.front().dump(), "application/json");
    handed_out_.pop_front();
  });
  server_->Get(".*", [this](const httplib::Request& request, httplib::Response& response) {
    {
      std::lock_guard lock(mutex_);
      // Recorded before the lookup, so a path answered with 404 also counts for requested().
      requests_.push_back({request.get_header_value("Host"), request.path, request.get_param_value("source"),
                           request.get_header_value("User-Agent")});
    }
    // Read without the mutex: the map is const and does not change once the server runs.
    auto page = pages_.find(request.path);
    if (page == pages_.end()) {
      response.status = 404;
      return;
    }
    response.status = page->second.status;
    response.set_content(page->second.html, "text/html; charset=utf-8");
  });
  server_->Post("/report", [this](const httplib::Request& request, httplib::Response&) {
    std::lock_guard lock(mutex_);
    // The false turns parse exceptions off, so a malformed body is stored as a discarded value and
    // still counts as a report.
    reports_.push_back(json::parse(request.body, nullptr, false));
    changed_.notify_all();
  });
  // Started last, when all handlers are in place.
  thread_ = std::make_unique<ServerThread>(*server_);
}

// Wakes a held GET of /next before the server thread is stopped; otherwise its handler could sit
// out the rest of its 20 seconds.
PageServer::~PageServer() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  thread_.reset();
}

std::vector<PageServer::PageRequest> PageServer::requests() {
  std::lock_guard lock(mutex_);
  return requests_;
}

bool PageServer::requested(const std::string& path) {
  for (const PageRequest& request : requests()) {
    if (request.path == path) return true;
  }
  return false;
}

std::vector<json> PageServer::reports() {
  std::lock_guard lock(mutex_);
  return reports_;
}

json PageServer::report_after(size_t count, std::chrono::seconds deadline) {
  std::unique_lock lock(mutex_);
  // Reports are only ever appended, so index `count` is the one wanted: with a count of 2 this
  // waits for a third report and returns reports_[2].
  if (!changed_.wait_for(lock, deadline, [&] { return reports_.size() > count; })) return nullptr;
  return reports_[count];
}

void PageServer::hand_out(json value) {
  {
    std::lock_guard lock(mutex_);
    handed_out_.push_back(std::move(value));
  }
  // Wakes all waiters, since report_after waits on the same variable and a single wake-up could go
  // to it instead of to /next.
  changed_.notify_all();
}

}  // namespace tulvik::testing
