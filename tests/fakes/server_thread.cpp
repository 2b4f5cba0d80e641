#include "fakes/server_thread.hpp"

#include <chrono>
#include <stdexcept>

namespace tulvik::testing {

ServerThread::ServerThread(httplib::Server& server) : server_(server) {
  port_ = server_.bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("cannot bind a test server on 127.0.0.1");
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  // A stop() before the server runs would be lost, so wait until it does.
  while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

ServerThread::~ServerThread() {
  server_.stop();
  thread_.join();
}

std::string ServerThread::url(const std::string& scheme) const {
  return scheme + "://127.0.0.1:" + std::to_string(port_);
}

}  // namespace tulvik::testing
