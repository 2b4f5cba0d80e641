// An HTTP proxy on 127.0.0.1 that answers every CONNECT by tunnelling to one local port, whatever host
// the client asked for. Lets a web view reach "https://app.example/" on a local test server that holds a
// certificate for that host. Anything but CONNECT is answered 502.
//
// unused_port() gives a port that a proxy can take later: the tests of a web view that starts while its
// proxy is not yet there (as before the network is up) point it there first.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fakes/server_thread.hpp"

namespace tulvik::testing {

class ConnectProxy {
 public:
  // Listens on `port` (0: an ephemeral one).
  explicit ConnectProxy(int target_port, int port = 0);
  ~ConnectProxy();
  ConnectProxy(const ConnectProxy&) = delete;
  ConnectProxy& operator=(const ConnectProxy&) = delete;

  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // The "host:port" of every CONNECT so far.
  std::vector<std::string> targets() const;

 private:
  // Accepts until the listener is shut down, then waits for the tunnels.
  void serve();
  // Shuts down the listener and every open tunnel.
  void stop();
  void tunnel(int client);

  int target_port_;
  int listener_ = -1;
  int port_ = 0;
  mutable std::mutex mutex_;
  std::vector<std::string> targets_;
  std::vector<int> open_fds_;
  std::vector<std::thread> tunnels_;
  bool stopping_ = false;
  std::unique_ptr<ServerThread> thread_;
};

// A port of 127.0.0.1 on which nothing listens now.
int unused_port();

// Takes the connections to `port` of 127.0.0.1 and never answers them, as a hung server or a captive
// network does. They are reset when it ends, and a proxy may then take the port.
class SilentPort {
 public:
  explicit SilentPort(int port);
  ~SilentPort();
  SilentPort(const SilentPort&) = delete;
  SilentPort& operator=(const SilentPort&) = delete;

 private:
  int listener_;
};

}  // namespace tulvik::testing
