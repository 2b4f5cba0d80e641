/*
 * Serves a fixed set of pages and collects posted JSON; the pages belong to the GET handler and
 * never change, so only the reports, shared between server threads and the test, need the mutex.
 */
#include "fakes/report_server.hpp"

namespace tulvik::testing {

ReportServer::ReportServer(const TestCertificate& cert, std::map<std::string, Page> pages)
    : server_(cert.cert().c_str(), cert.key().c_str()) {
  server_.Get(".*", [pages = std::move(pages)](const httplib::Request& request, httplib::Response& response) {
    auto page = pages.find(request.path);
    if (page == pages.end()) {
      response.status = 404;
      return;
    }
    response.status = page->second.status;
    response.set_content(page->second.html, "text/html; charset=utf-8");
  });
  server_.Post("/report", [this](const httplib::Request& request, httplib::Response&) {
    std::lock_guard lock(mutex_);
    // The `false` turns exceptions off, so a malformed body yields a discarded value instead of
    // throwing in the handler.
    reports_.push_back(nlohmann::json::parse(request.body, nullptr, false));
  });
  thread_ = std::make_unique<ServerThread>(server_);
}

std::vector<nlohmann::json> ReportServer::reports() {
  std::lock_guard lock(mutex_);
  return reports_;
}

}  // namespace tulvik::testing
