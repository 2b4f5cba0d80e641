// PageServer: the stand-in for the web service of the desktop tests and of the page-call benchmark, a
// real server (cpp-httplib) on 127.0.0.1 with an ephemeral port, over HTTPS with the test's certificate
// or over plain HTTP. The pages tell what they saw by posting to /report, and take what the test hands
// them out from /next:
// - GET of one of its pages: that page's status and HTML, the request recorded; any other path: 404.
// - POST /report: its JSON kept, in arrival order (a body that is not JSON as a discarded value).
// - GET /next: the next value handed out, as JSON; the request is held until there is one, 20 s at
//   most, then answered 204 (the page then asks again).
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "fakes/server_thread.hpp"
#include "support/desktop_session.hpp"

namespace tulvik::testing {

class PageServer {
 public:
  struct Page {
    std::string html;
    int status = 200;
  };

  // A GET of a page: its Host header, its path, its query parameter "source" and its User-Agent header.
  struct PageRequest {
    std::string host, path, source, user_agent;
  };

  // `pages` by path ("/"), over HTTPS with `cert`.
  PageServer(const TestCertificate& cert, std::map<std::string, Page> pages);
  // `pages` by path, over plain HTTP.
  explicit PageServer(std::map<std::string, Page> pages);
  ~PageServer();

  int port() const { return thread_->port(); }

  // The page requests so far, in arrival order.
  std::vector<PageRequest> requests();
  bool requested(const std::string& path);

  // The reports so far, in arrival order.
  std::vector<nlohmann::json> reports();
  // The report that follows the first `count`, once it has come; null when none comes within `deadline`.
  nlohmann::json report_after(size_t count, std::chrono::seconds deadline = std::chrono::seconds(60));

  // Hands `value` out to the next GET of /next.
  void hand_out(nlohmann::json value);

 private:
  PageServer(std::unique_ptr<httplib::Server> server, std::map<std::string, Page> pages);

  std::unique_ptr<httplib::Server> server_;
  const std::map<std::string, Page> pages_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool stopping_ = false;
  std::vector<PageRequest> requests_;
  std::vector<nlohmann::json> reports_;
  std::deque<nlohmann::json> handed_out_;
  std::unique_ptr<ServerThread> thread_;  // last, so that it stops first
};

}  // namespace tulvik::testing
