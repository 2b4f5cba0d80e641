// DelayRelay: a TCP relay on 127.0.0.1 that passes every connection on to a server on 127.0.0.1 and
// holds each chunk it reads `delay` before writing it on, in each direction, as a long link would (a
// round trip costs twice the delay; the bytes are not slowed otherwise). From construction until
// destruction.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace tulvik::bench {

class DelayRelay {
 public:
  DelayRelay(int target_port, std::chrono::milliseconds delay);
  ~DelayRelay();
  DelayRelay(const DelayRelay&) = delete;
  DelayRelay& operator=(const DelayRelay&) = delete;

  int port() const { return port_; }

 private:
  void accept_loop();
  void relay(int from, int to);

  int target_port_;
  std::chrono::milliseconds delay_;
  int listener_ = -1;
  int port_ = 0;
  std::mutex mutex_;
  std::vector<int> sockets_;  // of every relayed connection, shut down at the end
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace tulvik::bench
