#include "platform/tcp.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace tulvik::platform {

namespace {

// Waits for the non-blocking connect on `fd` to finish; true when it succeeded in time.
bool connect_finished(int fd, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  pollfd entry{fd, POLLOUT, 0};
  while (true) {
    // Taken anew on each pass, so a poll cut short by a signal waits only for the rest: 200 ms
    // interrupted after 150 leaves 50.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() < 0) return false;
    int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    // A refused connect wakes poll too, so only SO_ERROR tells the outcome, 0 meaning connected.
    int error = 0;
    socklen_t size = sizeof error;
    return ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
  }
}

}  // namespace

bool loopback_port_accepts(uint16_t port, std::chrono::milliseconds timeout) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  // Any other errno means the connect has already failed.
  if (!connected && errno == EINPROGRESS) connected = connect_finished(fd, timeout);
  ::close(fd);
  return connected;
}

}  // namespace tulvik::platform
