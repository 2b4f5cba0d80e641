// ReportServer: a stand-in for the web service of the desktop tests, a real HTTPS server (cpp-httplib)
// on 127.0.0.1 with an ephemeral port and the test's certificate. It answers a GET of each of its pages
// with that page's status and HTML (any other path: 404), and keeps the JSON of every POST to /report,
// through which the test pages tell what they saw.
#pragma once

#include <httplib.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fakes/server_thread.hpp"
#include "support/desktop_session.hpp"

namespace tulvik::testing {

class ReportServer {
 public:
  struct Page {
    std::string html;
    int status = 200;
  };

  // `pages` by path ("/").
  ReportServer(const TestCertificate& cert, std::map<std::string, Page> pages);

  int port() const { return thread_->port(); }
  // The reports so far, in arrival order (a body that is not JSON as a discarded value).
  std::vector<nlohmann::json> reports();

 private:
  httplib::SSLServer server_;
  std::mutex mutex_;
  std::vector<nlohmann::json> reports_;
  std::unique_ptr<ServerThread> thread_;  // last, so that it stops first
};

}  // namespace tulvik::testing
