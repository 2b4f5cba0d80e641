/*
 * Relays TCP connections with threads: one accepts, and each connection gets two relay threads,
 * one per direction, each with a writer thread of its own. The reader stamps a chunk with the time
 * it is due and queues it, and the writer sleeps until then before sending. Destruction goes in a
 * fixed order: stop accepting, shut down the sockets so that blocked calls return, join the
 * threads, close.
 */
#include "delay_relay.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <stdexcept>
#include <string>

#include "fakes/loopback.hpp"

namespace tulvik::bench {
namespace {

// Without this, small writes could wait for earlier ones to be acknowledged, which would add to
// the configured delay.
void no_delay(int fd) {
  int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// The chunks read from one side, each due to be written on at its time.
struct Line {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::pair<std::chrono::steady_clock::time_point, std::string>> chunks;
  bool ended = false;
};

}  // namespace

DelayRelay::DelayRelay(int target_port, std::chrono::milliseconds delay)
    : target_port_(target_port), delay_(delay) {
  listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = testing::loopback_address(0);
  socklen_t length = sizeof address;
  if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listener_, 512) != 0 ||
      getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    close(listener_);
    throw std::runtime_error("the relay cannot listen on 127.0.0.1");
  }
  // The bind asked for port 0, so the system chose a free port, which getsockname has filled in.
  port_ = ntohs(address.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

DelayRelay::~DelayRelay() {
  shutdown(listener_, SHUT_RDWR);
  // Once the acceptor has ended, nothing adds to `threads_` or `sockets_`, so the joins below can
  // walk `threads_` without the lock.
  acceptor_.join();
  close(listener_);
  {
    std::lock_guard lock(mutex_);
    for (int fd : sockets_) shutdown(fd, SHUT_RDWR);
  }
  for (std::thread& t : threads_) t.join();
  // Closed only after the joins: a descriptor number freed earlier could be reused while a relay
  // thread still works with it.
  for (int fd : sockets_) close(fd);
}

void DelayRelay::accept_loop() {
  for (;;) {
    int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) return;
    int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = testing::loopback_address(target_port_);
    if (connect(server, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      close(client);
      close(server);
      continue;
    }
    no_delay(client);
    no_delay(server);
    std::lock_guard lock(mutex_);
    sockets_.push_back(client);
    sockets_.push_back(server);
    threads_.emplace_back([this, client, server] { relay(client, server); });
    threads_.emplace_back([this, client, server] { relay(server, client); });
  }
}

// Reads from `from` and writes to `to` what was read `delay_` earlier; at the end of `from`, ends the
// writing side of `to` once everything read has gone.
void DelayRelay::relay(int from, int to) {
  Line line;
  std::thread writer([&] {
    std::unique_lock lock(line.mutex);
    for (;;) {
      line.changed.wait(lock, [&] { return line.ended || !line.chunks.empty(); });
      // Empty here means that `ended` is set, so chunks still queued at the end are sent first.
      if (line.chunks.empty()) break;
      auto [due, chunk] = std::move(line.chunks.front());
      line.chunks.pop_front();
      // The reader must be able to queue during the sleep. With a delay of 50 ms, chunks read at 0
      // and 10 ms are due at 50 and 60 ms, not one full delay after the other.
      lock.unlock();
      std::this_thread::sleep_until(due);
      bool sent = true;
      for (size_t at = 0; sent && at < chunk.size();) {
        // send may take only part of the chunk, hence the loop. MSG_NOSIGNAL makes a closed peer
        // an error here instead of a SIGPIPE that would end the process.
        ssize_t n = send(to, chunk.data() + at, chunk.size() - at, MSG_NOSIGNAL);
        sent = n > 0;
        if (sent) at += static_cast<size_t>(n);
      }
      lock.lock();
      if (!sent) break;
    }
    shutdown(to, SHUT_WR);
  });
  char buffer[64 * 1024];
  for (;;) {
    ssize_t n = recv(from, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    std::lock_guard lock(line.mutex);
    line.chunks.emplace_back(std::chrono::steady_clock::now() + delay_, std::string(buffer, static_cast<size_t>(n)));
    line.changed.notify_one();
  }
  {
    std::lock_guard lock(line.mutex);
    line.ended = true;
    line.changed.notify_one();
  }
  writer.join();
}

}  // namespace tulvik::bench
