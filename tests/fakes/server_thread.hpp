// ServerThread: runs a test server on 127.0.0.1 on a thread of its own, from construction until
// destruction. A cpp-httplib server (plain or TLS) is bound and served here, its routes set before; any
// other server (raw sockets, Asio/Beast, a D-Bus service) brings the function that serves it and the one
// that makes that function return.
#pragma once

#include <functional>
#include <string>
#include <thread>

#include <httplib.h>

namespace tulvik::testing {

class ServerThread {
 public:
  // Binds an ephemeral port and starts serving; returns once the server has answered a request, so its
  // workers exist. The request is an OPTIONS, which no fake routes: no handler sees it. Throws when it
  // cannot bind.
  explicit ServerThread(httplib::Server& server);
  // Runs `serve` on the thread. `stop` makes it return, also when called before `serve` has started.
  // A socket server listens before it is handed over, so that it is reachable from the start.
  ServerThread(std::function<void()> serve, std::function<void()> stop);
  // Stops the server and waits for its thread.
  ~ServerThread();
  ServerThread(const ServerThread&) = delete;
  ServerThread& operator=(const ServerThread&) = delete;

  // The port of a cpp-httplib server.
  int port() const { return port_; }
  // "http://127.0.0.1:PORT" or, with `scheme` "https", "https://127.0.0.1:PORT".
  std::string url(const std::string& scheme = "http") const;

 private:
  std::function<void()> stop_;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace tulvik::testing
