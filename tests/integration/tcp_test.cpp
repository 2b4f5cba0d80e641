#include "platform/tcp.hpp"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>

namespace tulvik::platform {
namespace {

using namespace std::chrono_literals;

#ifdef _WIN32
using Socket = SOCKET;
void close_socket(Socket socket) { closesocket(socket); }
#else
using Socket = int;
void close_socket(Socket socket) { close(socket); }
#endif

// A socket bound to an ephemeral port of 127.0.0.1, listening when `listen` is set.
struct LoopbackSocket {
  explicit LoopbackSocket(bool listening) {
#ifdef _WIN32
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
#endif
    socket = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    if (listening) {
      EXPECT_EQ(listen(socket, 4), 0);
    }
    socklen_t size = sizeof address;
    EXPECT_EQ(getsockname(socket, reinterpret_cast<sockaddr*>(&address), &size), 0);
    port = ntohs(address.sin_port);
  }
  ~LoopbackSocket() { close_socket(socket); }

  Socket socket;
  uint16_t port = 0;
};

TEST(LoopbackPortAccepts, TrueForAListenerAndFalseForAPortThatRefuses) {
  LoopbackSocket listener(true);
  EXPECT_TRUE(loopback_port_accepts(listener.port, 2s));
  // Bound but not listening: the port is taken, and connecting to it is refused.
  LoopbackSocket refusing(false);
  EXPECT_FALSE(loopback_port_accepts(refusing.port, 2s));
}

}  // namespace
}  // namespace tulvik::platform
