/*
 * Tests whether a TCP port on the IPv4 loopback address accepts a connection within a time limit,
 * by connecting and closing the socket without sending anything. A failure at any step, from
 * starting Winsock to the wait itself, is answered with false.
 */
#include "platform/tcp.hpp"

#include <winsock2.h>

namespace tulvik::platform {

namespace {

// Winsock is started once, on first use, and left running until the process ends.
bool winsock_ready() {
  // A static's initializer runs once even when threads arrive together; a failed start is
  // remembered too.
  static const bool ready = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return ready;
}

}  // namespace

bool loopback_port_accepts(uint16_t port, std::chrono::milliseconds timeout) {
  if (!winsock_ready()) return false;
  SOCKET socket = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (socket == INVALID_SOCKET) return false;
  u_long non_blocking = 1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = ::htons(port);
  address.sin_addr.s_addr = ::htonl(INADDR_LOOPBACK);
  bool connected = false;
  // Non-blocking mode makes connect return at once, so that the wait in select, and with it the
  // timeout, sets the limit.
  if (::ioctlsocket(socket, FIONBIO, &non_blocking) == 0) {
    connected = ::connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    if (!connected && ::WSAGetLastError() == WSAEWOULDBLOCK) {
      // Writable once connected; a refused connection shows in the exception set.
      fd_set writable;
      fd_set failed;
      FD_ZERO(&writable);
      FD_ZERO(&failed);
      FD_SET(socket, &writable);
      FD_SET(socket, &failed);
      auto micros = std::chrono::duration_cast<std::chrono::microseconds>(timeout).count();
      // The parts are split because timeval holds whole seconds and the rest: 1500 ms become 1 s
      // and 500'000 µs.
      timeval wait{static_cast<long>(micros / 1'000'000), static_cast<long>(micros % 1'000'000)};
      // select gives 0 on timeout and a negative value on failure; a refused connection counts as
      // ready but is missing from writable.
      connected = ::select(0, nullptr, &writable, &failed, &wait) > 0 && FD_ISSET(socket, &writable);
    }
  }
  ::closesocket(socket);
  return connected;
}

}  // namespace tulvik::platform
