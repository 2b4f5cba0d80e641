// FakeVoiceDaemon: a stand-in for the local voice-recording daemon, a real HTTP server (cpp-httplib)
// on 127.0.0.1, on an ephemeral port. GET /control/status and POST /control/{action} answer what the
// test set (404 with an empty body until then); every request is recorded before it is answered.
#pragma once

#include <httplib.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fakes/server_thread.hpp"

namespace tulvik::testing {

struct DaemonRequest {
  std::string method;
  std::string path;
  httplib::Headers headers;
  std::string body;
};

struct DaemonAnswer {
  int status = 200;
  std::string body;
};

class FakeVoiceDaemon {
 public:
  FakeVoiceDaemon();
  ~FakeVoiceDaemon();
  FakeVoiceDaemon(const FakeVoiceDaemon&) = delete;
  FakeVoiceDaemon& operator=(const FakeVoiceDaemon&) = delete;

  // "http://127.0.0.1:PORT".
  std::string base() const;

  // What `method` on `path` answers, e.g. ("POST", "/control/stop_recording").
  void answer(const std::string& method, const std::string& path, DaemonAnswer answer);

  std::vector<DaemonRequest> requests() const;

 private:
  httplib::Server server_;
  mutable std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, DaemonAnswer> answers_;
  std::vector<DaemonRequest> requests_;
  std::unique_ptr<ServerThread> thread_;  // last: it serves once everything above exists
};

}  // namespace tulvik::testing
