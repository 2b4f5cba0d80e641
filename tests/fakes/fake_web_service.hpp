// FakeWebService: a stand-in for the web service, a real HTTP server (cpp-httplib) on 127.0.0.1 with an
// ephemeral port, started by the constructor and stopped by the destructor.
//
// Routes are matched by method and exact path (the query is not part of the path), then by the longest
// path prefix given to `handle_prefix`. A test adds routes at any time, also while requests are served:
// a fixed answer with `respond`, or its own handler with `handle`. A request without a route is
// answered 404 with an empty body. Every request is recorded,
// routed or not, before it is answered.
//
// Point the program at it with `host.configured.web_base_url = service.base_url()`.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <httplib.h>

#include "fakes/server_thread.hpp"

namespace tulvik::testing {

struct RecordedRequest {
  std::string method;
  std::string path;    // percent-decoded
  std::string target;  // as sent: path and query, still percent-encoded
  std::multimap<std::string, std::string> query;
  httplib::Headers headers;  // names compared without regard to letter case
  std::string body;

  // The first header of that name, or "" when absent.
  std::string header(const std::string& name) const;
  bool has_header(const std::string& name) const { return headers.count(name) > 0; }
};

struct FakeResponse {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  httplib::Headers headers;  // further headers, e.g. Location
};

class FakeWebService {
 public:
  using Handler = std::function<FakeResponse(const RecordedRequest&)>;

  FakeWebService();
  ~FakeWebService();
  FakeWebService(const FakeWebService&) = delete;
  FakeWebService& operator=(const FakeWebService&) = delete;

  // How many requests the service answers at once.
  static constexpr size_t kWorkers = 64;

  // "http://127.0.0.1:PORT", without a trailing "/".
  std::string base_url() const;
  int port() const;

  // Answers every `method` request for `path` with `response` (replacing an earlier route).
  void respond(const std::string& method, const std::string& path, FakeResponse response);
  // Answers every `method` request for `path` with what `handler` gives.
  void handle(const std::string& method, const std::string& path, Handler handler);
  // Answers every `method` request whose path begins with `prefix` and has no exact route.
  void handle_prefix(const std::string& method, const std::string& prefix, Handler handler);

  // The requests received so far, in arrival order; optionally only those for one path.
  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requests_to(const std::string& path) const;

 private:
  void serve(const httplib::Request& request, httplib::Response& response);

  httplib::Server server_;
  mutable std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, Handler> routes_;
  std::map<std::pair<std::string, std::string>, Handler> prefix_routes_;
  std::vector<RecordedRequest> requests_;
  std::unique_ptr<ServerThread> thread_;  // last, so that it stops first
};

}  // namespace tulvik::testing
