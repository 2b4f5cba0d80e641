// A WebSocket client over TLS ("wss://host[:port][/path][?query]", port 443 unless given).
//
// The server's certificate is checked against the trust store that HTTPS requests use too
// (net/trust_store.hpp; in tests: the CA file set with `set_test_ca_file`), with the host name sent for
// server name indication and matched against the certificate. Opening has no time limit of its own: it
// lasts until it succeeds or fails.
//
// An open connection is split into two halves:
//   - `WsReader`, the read half, owned by one task, which reads one message at a time;
//   - `WsWriter`, the write half, shared by any number of tasks through a `shared_ptr`. Each
//     `send_text` goes out as one whole message, and concurrent senders are served in the order in
//     which they called.
// Reading and writing go on independently of each other. Pings are answered and pongs are dropped
// inside the client. The connection stays open while either half is held; when the last one goes, the
// socket is closed without a Close message.
//
// Error texts are the descriptions of the TLS and WebSocket libraries, e.g.
// "certificate verify failed (SSL routines)" or "Connection refused".
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "support/result.hpp"

namespace tulvik::net {

class WsConnection;

struct WsMessage {
  enum class Kind { Text, Binary, Close };
  Kind kind = Kind::Text;
  std::string data;  // the payload of a text or binary message; empty for Close
};

class WsReader {
 public:
  explicit WsReader(std::shared_ptr<WsConnection> connection);
  WsReader(WsReader&&) noexcept;
  WsReader& operator=(WsReader&&) noexcept;
  ~WsReader();

  // Blocks until the next message. A Close message from the server is answered with `Kind::Close`;
  // none means the stream ended without one. After a Close or the end, further reads fail.
  Result<std::optional<WsMessage>> read();

 private:
  std::shared_ptr<WsConnection> connection_;
};

class WsWriter {
 public:
  explicit WsWriter(std::shared_ptr<WsConnection> connection);
  ~WsWriter();

  // Sends `text` as one text message and waits until it has been written to the socket.
  Result<void> send_text(std::string text);

 private:
  std::shared_ptr<WsConnection> connection_;
};

struct WsHalves {
  WsReader reader;
  std::shared_ptr<WsWriter> writer;
};

// Opens a connection on a "wss://" URL: TCP, TLS, then the WebSocket opening handshake.
Result<WsHalves> ws_connect(std::string_view url);

}  // namespace tulvik::net
