#include "fakes/server_thread.hpp"

#include <sys/socket.h>

#include <chrono>
#include <stdexcept>

namespace tulvik::testing {
namespace {

// Binds an ephemeral port, with a listen queue of the system's largest length rather than cpp-httplib's
// 5: a front such as nghttpx opens many connections at once, and those beyond the queue are dropped by
// the kernel and tried again only after a second.
int bind_with_long_queue(httplib::Server& server) {
  int listener = -1;
  server.set_socket_options([&listener](socket_t sock) {
    httplib::default_socket_options(sock);
    listener = sock;
  });
  int bound = server.bind_to_any_port("127.0.0.1");
  server.set_socket_options(httplib::default_socket_options);
  if (bound > 0 && ::listen(listener, SOMAXCONN) != 0) return 0;
  return bound;
}

}  // namespace

ServerThread::ServerThread(httplib::Server& server) : stop_([&server] { server.stop(); }) {
  port_ = bind_with_long_queue(server);
  if (port_ <= 0) throw std::runtime_error("cannot bind a test server on 127.0.0.1");
  thread_ = std::thread([&server] { server.listen_after_bind(); });
  // The server builds its worker pool after it reports running, and a stop() before it runs would be
  // lost: it is ready once one request has been answered.
  bool tls = dynamic_cast<httplib::SSLServer*>(&server) != nullptr;
  httplib::Client probe(url(tls ? "https" : "http"));
  probe.enable_server_certificate_verification(false);
  while (!probe.Options("/")) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

ServerThread::ServerThread(std::function<void()> serve, std::function<void()> stop)
    : stop_(std::move(stop)), thread_(std::move(serve)) {}

ServerThread::~ServerThread() {
  stop_();
  thread_.join();
}

std::string ServerThread::url(const std::string& scheme) const {
  return scheme + "://127.0.0.1:" + std::to_string(port_);
}

}  // namespace tulvik::testing
