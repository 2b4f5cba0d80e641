/*
 * Runs a blocking CONNECT proxy on plain POSIX sockets, with one thread that accepts and a further
 * thread for each client. A client's thread reads the request head, dials the fixed local target
 * and copies bytes until one side ends. The mutex guards the target list, the open descriptors and
 * the stop flag, which these threads share with stop() and targets(). stop() only shuts sockets
 * down, which wakes calls blocked on them; each tunnel closes its own descriptors.
 */
#include "fakes/connect_proxy.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <tuple>
#include <utility>

namespace tulvik::testing {

namespace {

int connect_local(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool send_all(int fd, const char* data, size_t size) {
  while (size > 0) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE that
    // would end the test process. A send may also take only part of the data, hence the loop.
    ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Copies bytes both ways until either side closes.
void pump(int a, int b) {
  char buffer[16384];
  pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
  for (;;) {
    if (::poll(fds, 2, -1) < 0) return;
    for (int i = 0; i < 2; ++i) {
      // A hangup or error also sets revents, so the recv below then sees the end and stops both
      // directions.
      if (fds[i].revents == 0) continue;
      ssize_t n = ::recv(fds[i].fd, buffer, sizeof buffer, 0);
      if (n <= 0 || !send_all(fds[1 - i].fd, buffer, static_cast<size_t>(n))) return;
    }
  }
}

// A socket bound to `port` of 127.0.0.1 (0: an ephemeral one), and the port. The port may be taken
// again at once after an earlier socket on it ends.
std::pair<int, int> bound_socket(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  // Asked for port 0, the kernel picks one at bind; getsockname is how the caller learns it.
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  return {fd, ntohs(address.sin_port)};
}

}  // namespace

int unused_port() {
  auto [fd, port] = bound_socket(0);
  ::close(fd);
  return port;
}

// The kernel completes the connections that wait in the backlog; nobody accepts them.
SilentPort::SilentPort(int port) : listener_(bound_socket(port).first) { ::listen(listener_, 64); }

SilentPort::~SilentPort() { ::close(listener_); }

ConnectProxy::ConnectProxy(int target_port, int port) : target_port_(target_port) {
  std::tie(listener_, port_) = bound_socket(port);
  ::listen(listener_, 64);
  // Started last, because serve() uses the listener at once.
  thread_ = std::make_unique<ServerThread>([this] { serve(); }, [this] { stop(); });
}

ConnectProxy::~ConnectProxy() {
  // serve() must have ended before the listener's descriptor is closed and its number can be
  // reused.
  thread_.reset();
  ::close(listener_);
}

std::vector<std::string> ConnectProxy::targets() const {
  std::lock_guard lock(mutex_);
  return targets_;
}

void ConnectProxy::serve() {
  for (;;) {
    int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) break;
    // Held from the check to the push: either stop() finds this client in open_fds_, or this loop
    // sees stopping_.
    std::lock_guard lock(mutex_);
    if (stopping_) {
      ::close(client);
      break;
    }
    open_fds_.push_back(client);
    tunnels_.emplace_back([this, client] { tunnel(client); });
  }
  // The loop's lock is released by now; the tunnels need it to finish.
  for (auto& t : tunnels_) t.join();
}

void ConnectProxy::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  ::shutdown(listener_, SHUT_RDWR);
}

void ConnectProxy::tunnel(int client) {
  std::string head;
  char c;
  // Read byte by byte so that nothing after the blank line is consumed: those bytes belong to the
  // tunnel.
  while (head.size() < 8192 && head.find("\r\n\r\n") == std::string::npos && ::recv(client, &c, 1, 0) == 1) {
    head += c;
  }
  int upstream = -1;
  if (head.rfind("CONNECT ", 0) == 0) {
    // For "CONNECT app.example:443 HTTP/1.1" the next space is at 23, so 15 characters from 8 give
    // "app.example:443".
    std::string target = head.substr(8, head.find(' ', 8) - 8);
    {
      std::lock_guard lock(mutex_);
      targets_.push_back(target);
    }
    upstream = connect_local(target_port_);
  }
  if (upstream < 0) {
    const char* refusal = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    send_all(client, refusal, std::char_traits<char>::length(refusal));
  } else {
    {
      std::lock_guard lock(mutex_);
      // If stop() has already run, the client is shut down too, so sending the answer fails and
      // the tunnel ends.
      if (!stopping_) open_fds_.push_back(upstream);
    }
    const char* established = "HTTP/1.1 200 Connection Established\r\n\r\n";
    if (send_all(client, established, std::char_traits<char>::length(established))) pump(client, upstream);
  }
  // Removal and close share one lock, so stop() cannot shut down a number that has since been
  // reused.
  std::lock_guard lock(mutex_);
  for (int fd : {client, upstream}) {
    if (fd < 0) continue;
    open_fds_.erase(std::remove(open_fds_.begin(), open_fds_.end(), fd), open_fds_.end());
    ::close(fd);
  }
}

}  // namespace tulvik::testing
