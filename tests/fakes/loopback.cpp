/*
 * Finds a port by letting the kernel choose one, and detects a server by trying to connect until
 * it succeeds or time runs out.
 */
#include "fakes/loopback.hpp"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <thread>

namespace tulvik::testing {

sockaddr_in loopback_address(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

namespace {

bool accepts(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = loopback_address(port);
  bool connected = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return connected;
}

}  // namespace

int free_port() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = loopback_address(0);
  socklen_t length = sizeof address;
  // Binding to port 0 makes the kernel pick a port, and getsockname() writes that choice back into
  // `address`.
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    close(fd);
    throw std::runtime_error("no free port on 127.0.0.1");
  }
  // Closed so that the caller's server can bind the port; nothing reserves it from here on.
  close(fd);
  return ntohs(address.sin_port);
}

bool wait_for_listener(int port) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!accepts(port)) {
    // Tested only after a failed attempt, so at least one connection is tried; the steady clock
    // keeps the limit independent of changes to the system time.
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace tulvik::testing
