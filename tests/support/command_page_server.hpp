// The web service of a desktop test whose start page runs the calls that the test hands it, one at a
// time (from /next), and reports each outcome (to /report) as {"cmd", "ok", "value"}.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "fakes/server_thread.hpp"
#include "support/desktop_session.hpp"

namespace tulvik::testing {

class CommandPageServer {
 public:
  explicit CommandPageServer(const TestCertificate& cert);
  ~CommandPageServer();

  int port() const { return thread_->port(); }

  // Hands the page the call `cmd` with `args`.
  void hand_out(const std::string& cmd, const nlohmann::json& args = nlohmann::json::object());

  // Hands out the call and answers the page's report of its outcome, or null when none comes.
  nlohmann::json call(const std::string& cmd, const nlohmann::json& args = nlohmann::json::object());

 private:
  size_t report_count();

  httplib::SSLServer server_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::deque<nlohmann::json> calls_;
  std::vector<nlohmann::json> reports_;
  std::unique_ptr<ServerThread> thread_;
};

}  // namespace tulvik::testing
