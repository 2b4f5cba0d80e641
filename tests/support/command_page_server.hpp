// The web service of a desktop test whose start page runs the calls that the test hands it, one at a
// time (from /next, as [cmd, args]), and reports each outcome (to /report) as {"cmd", "ok", "value"}.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "support/desktop_session.hpp"
#include "support/page_server.hpp"

namespace tulvik::testing {

class CommandPageServer {
 public:
  explicit CommandPageServer(const TestCertificate& cert);

  int port() const { return server_.port(); }

  // Hands the page the call `cmd` with `args`.
  void hand_out(const std::string& cmd, const nlohmann::json& args = nlohmann::json::object());

  // Hands out the call and answers the page's report of its outcome, or null when none comes.
  nlohmann::json call(const std::string& cmd, const nlohmann::json& args = nlohmann::json::object());

 private:
  PageServer server_;
};

}  // namespace tulvik::testing
