// ServerThread: runs a cpp-httplib server (plain or TLS) on 127.0.0.1, on a thread of its own, from
// construction until destruction. The server's routes are set before.
#pragma once

#include <string>
#include <thread>

#include <httplib.h>

namespace tulvik::testing {

class ServerThread {
 public:
  // Binds `port` (0: an ephemeral one) and starts serving; returns once the server has answered a
  // request, so its workers exist. The request is an OPTIONS, which no fake routes: no handler sees it.
  // Throws when it cannot bind.
  explicit ServerThread(httplib::Server& server, int port = 0);
  // Stops the server and waits for its thread.
  ~ServerThread();
  ServerThread(const ServerThread&) = delete;
  ServerThread& operator=(const ServerThread&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:PORT" or, with `scheme` "https", "https://127.0.0.1:PORT".
  std::string url(const std::string& scheme = "http") const;

 private:
  httplib::Server& server_;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace tulvik::testing
