// FakeRealtime: a stand-in for Supabase Realtime, a Phoenix-channel server over WebSocket and TLS on
// 127.0.0.1 with an ephemeral port (certificate: test_certificate()).
//
// It accepts upgrades on "/realtime/v1/websocket" whose query carries `apikey` equal to the project key
// (else 401, or 404 for another path), and then, on every socket:
//   - records every text frame that a client sends, in arrival order;
//   - answers "phx_join" with a "phx_reply" {"response":{},"status":"ok"} on the topic and ref of the
//     join, and adds the topic to the socket's joined topics;
//   - answers a "heartbeat" on "phoenix" with a "phx_reply" of the same shape;
//   - relays a "broadcast" to every other socket that joined its topic (never back to the sender), as
//     {"event":"broadcast","payload":<payload as sent>,"ref":null,"topic":<topic>}.
// A connection whose first byte is not a TLS record goes to `plain_http_port` when one is given, so
// that plain HTTP and the Realtime WebSocket share one port as they do on a Supabase host.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tulvik::testing {

struct RealtimeFrame {
  int connection = 0;   // 1 for the first socket accepted, 2 for the next, ...
  std::string text;     // as received
  nlohmann::json json;  // parsed, or null when the text is not JSON

  std::string event() const;
  std::string topic() const;
};

class FakeRealtime {
 public:
  explicit FakeRealtime(std::string anon_key, int plain_http_port = 0);
  ~FakeRealtime();
  FakeRealtime(const FakeRealtime&) = delete;
  FakeRealtime& operator=(const FakeRealtime&) = delete;

  int port() const;

  // Text frames received from clients, in arrival order; optionally those of one connection.
  std::vector<RealtimeFrame> frames() const;
  std::vector<RealtimeFrame> frames_of(int connection) const;
  // Request targets (path and query) of the upgrade requests, accepted or not.
  std::vector<std::string> upgrade_targets() const;
  // TLS server names sent by clients (SNI), one per handshake that sent one.
  std::vector<std::string> server_names() const;
  // Sockets whose upgrade was accepted so far, and those still open.
  int connections_accepted() const;
  int connections_open() const;

  // Sends a Close message on every open socket.
  void close_connections();
  // Sends `text` as a text frame on every open socket.
  void send_to_all(std::string text);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tulvik::testing
