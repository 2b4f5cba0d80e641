/*
 * Connects to a wss URL and carries messages through two handles that share one connection. The
 * URL is split and checked, a TLS context is built, and the TCP, TLS and WebSocket steps run
 * blocking on the caller's thread; only then does the I/O thread start. From there reads and sends
 * are posted to that thread while the caller waits on a future, which keeps stream operations on
 * one thread without a lock. Releasing the last handle closes the socket and joins the thread.
 */
#include "net/websocket.hpp"

#include <charconv>
#include <deque>
#include <future>
#include <thread>
#include <utility>

#include <openssl/ssl.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <fmt/format.h>

#include "net/trust_store.hpp"

namespace tulvik::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

struct Endpoint {
  std::string host;         // for name resolution, SNI and certificate matching (no brackets)
  std::string port;         // decimal
  std::string host_header;  // the authority as written in the URL
  std::string target;       // path and query, at least "/"
};

Result<Endpoint> parse_wss_url(std::string_view url) {
  constexpr std::string_view kScheme = "wss://";
  if (!url.starts_with(kScheme)) return fail("URL scheme is not wss");
  url.remove_prefix(kScheme.size());
  size_t authority_end = url.find_first_of("/?");
  std::string_view authority = url.substr(0, authority_end);
  std::string_view target = authority_end == std::string_view::npos ? "" : url.substr(authority_end);

  Endpoint endpoint;
  endpoint.host_header = std::string(authority);
  endpoint.target = target.starts_with('/') ? std::string(target) : "/" + std::string(target);

  std::string_view host = authority;
  std::string_view port = "443";
  if (authority.starts_with('[')) {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return fail("invalid IPv6 host in URL");
    host = authority.substr(1, close - 1);
    std::string_view rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (!rest.starts_with(':')) return fail("invalid host in URL");
      port = rest.substr(1);
    }
  } else if (size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) return fail("empty host in URL");
  unsigned number = 0;
  auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), number);
  // The end check refuses trailing characters such as "80a", and an overflowing number sets
  // `error`. A colon with nothing after it is refused too, rather than read as 443.
  if (port.empty() || error != std::errc() || end != port.data() + port.size() || number == 0 ||
      number > 65535) {
    return fail("invalid port in URL");
  }
  endpoint.host = std::string(host);
  endpoint.port = std::to_string(number);
  return endpoint;
}

bool is_ip_literal(const std::string& host) {
  boost::system::error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

Error failure(const boost::system::error_code& ec) { return fail(ec.message()); }

// A client context that checks the peer against the shared trust store (net/trust_store.hpp), the one
// that HTTPS requests trust. It must be complete before a stream is made from it: a stream copies the
// verify mode when it is created.
Result<ssl::context> make_tls_context() {
  ssl::context tls(ssl::context::tls_client);
  boost::system::error_code ec;
  if (TrustStoreRef store = shared_trust_store()) {
    // The context takes its own reference, so `store` may release its one at the end of this
    // block.
    SSL_CTX_set1_cert_store(tls.native_handle(), store.get());
  } else {
    tls.set_default_verify_paths(ec);
  }
  if (ec) return failure(ec);
  tls.set_verify_mode(ssl::verify_peer, ec);
  if (ec) return failure(ec);
  return tls;
}

}  // namespace

// The connection shared by the two halves. Opening runs on the caller's thread; afterwards all
// operations run on one I/O thread that the connection owns and joins when it goes away. The halves
// post their operations to that thread and wait for the outcome.
class WsConnection {
 public:
  using Stream = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

  explicit WsConnection(ssl::context tls) : tls_(std::move(tls)), stream_(io_, tls_) {}

  ~WsConnection() {
    // No thread runs unless `open` succeeded, so there is nothing to stop after a failed opening.
    if (!thread_.joinable()) return;
    // Posted while the guard still holds `run()`, so the close happens on the I/O thread. It cuts
    // off pending operations; once their handlers have run and the guard is gone, `run()` returns
    // and the join ends.
    asio::post(io_, [this] {
      boost::system::error_code ignored;
      beast::get_lowest_layer(stream_).socket().close(ignored);
    });
    guard_.reset();
    thread_.join();
  }

  Result<void> open(const Endpoint& endpoint) {
    boost::system::error_code ec;
    tcp::resolver resolver(io_);
    auto addresses = resolver.resolve(endpoint.host, endpoint.port, ec);
    if (ec) return failure(ec);
    asio::connect(beast::get_lowest_layer(stream_).socket(), addresses, ec);
    if (ec) return failure(ec);

    SSL* ssl_handle = stream_.next_layer().native_handle();
    // Server name indication carries DNS names only, so an IP literal is left out. The name must
    // be set before the handshake, whose first message carries it.
    if (!is_ip_literal(endpoint.host) && !SSL_set_tlsext_host_name(ssl_handle, endpoint.host.c_str())) {
      return fail("cannot set the TLS server name");
    }
    // Chain verification alone would accept a trusted certificate issued for another host; this
    // callback also ties it to the host that was asked for.
    stream_.next_layer().set_verify_callback(ssl::host_name_verification(endpoint.host), ec);
    if (ec) return failure(ec);
    stream_.next_layer().handshake(ssl::stream_base::client, ec);
    if (ec) return failure(ec);

    websocket::response_type response;
    stream_.handshake(response, endpoint.host_header, endpoint.target, ec);
    // The server answered with HTTP instead of switching protocols, so its status is added to the
    // text, e.g. "(403 Forbidden)".
    if (ec == websocket::error::upgrade_declined) {
      return fail(fmt::format("{} ({} {})", ec.message(), response.result_int(), response.reason()));
    }
    if (ec) return failure(ec);
    stream_.text(true);

    // Without the guard `run()` would return as soon as no operation is pending, and later posts
    // would never be executed.
    guard_.emplace(io_.get_executor());
    thread_ = std::thread([this] { io_.run(); });
    return {};
  }

  // One call at a time: the buffer is shared between calls, and this thread touches it only after
  // the posted read has completed.
  Result<std::optional<WsMessage>> read() {
    std::promise<boost::system::error_code> done;
    auto outcome = done.get_future();
    bool text = false;
    asio::post(io_, [&] {
      stream_.async_read(read_buffer_, [&](boost::system::error_code ec, size_t) {
        text = stream_.got_text();
        done.set_value(ec);
      });
    });
    boost::system::error_code ec = outcome.get();
    if (ec == websocket::error::closed) return std::optional(WsMessage{WsMessage::Kind::Close, {}});
    // The stream ended without a Close message, either cleanly or without TLS's own closing alert.
    // Both count as an end, not as a failure.
    if (ec == asio::error::eof || ec == ssl::error::stream_truncated) {
      return std::optional<WsMessage>();
    }
    if (ec) return failure(ec);
    WsMessage message{text ? WsMessage::Kind::Text : WsMessage::Kind::Binary,
                      beast::buffers_to_string(read_buffer_.data())};
    // A read appends to the buffer, so leftover bytes would become the start of the next message.
    read_buffer_.clear();
    return std::optional(std::move(message));
  }

  Result<void> send_text(std::string text) {
    std::promise<boost::system::error_code> done;
    auto outcome = done.get_future();
    asio::post(io_, [this, &text, &done] {
      writes_.push_back(PendingWrite{std::move(text), &done});
      // The stream allows one write at a time. If A is being written when B arrives, the size is 2
      // and B just waits; A's completion handler starts it.
      if (writes_.size() == 1) write_front();
    });
    boost::system::error_code ec = outcome.get();
    if (ec) return failure(ec);
    return {};
  }

 private:
  struct PendingWrite {
    std::string text;
    // Points into the waiting sender's stack frame, so it must not be used after the result is
    // set.
    std::promise<boost::system::error_code>* done;
  };

  // Runs on the I/O thread: writes the oldest queued message, then the next one, so messages leave
  // whole and in the order their senders posted them.
  void write_front() {
    // The entry stays queued until the write completes because the buffer refers to its text. A
    // failed write reports to its own sender, and the next entry is still tried.
    stream_.async_write(asio::buffer(writes_.front().text), [this](boost::system::error_code ec, size_t) {
      writes_.front().done->set_value(ec);
      writes_.pop_front();
      if (!writes_.empty()) write_front();
    });
  }

  asio::io_context io_;
  ssl::context tls_;
  // Declared after the I/O context and TLS context it is built on, so that it is destroyed before
  // them.
  Stream stream_;
  beast::flat_buffer read_buffer_;   // used by the one read in flight
  std::deque<PendingWrite> writes_;  // I/O thread only
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard_;
  std::thread thread_;
};

WsReader::WsReader(std::shared_ptr<WsConnection> connection) : connection_(std::move(connection)) {}
WsReader::WsReader(WsReader&&) noexcept = default;
WsReader& WsReader::operator=(WsReader&&) noexcept = default;
WsReader::~WsReader() = default;

// A moved-from reader holds no connection and must not be read from.
Result<std::optional<WsMessage>> WsReader::read() { return connection_->read(); }

WsWriter::WsWriter(std::shared_ptr<WsConnection> connection) : connection_(std::move(connection)) {}
WsWriter::~WsWriter() = default;

Result<void> WsWriter::send_text(std::string text) { return connection_->send_text(std::move(text)); }

Result<WsHalves> ws_connect(std::string_view url) {
  auto endpoint = parse_wss_url(url);
  if (!endpoint) return endpoint.take_error();
  auto tls = make_tls_context();
  if (!tls) return tls.take_error();
  // The I/O thread and the handlers keep the connection's address, so it lives on the heap and
  // never moves. An early return below drops the only reference and destroys it.
  auto connection = std::make_shared<WsConnection>(std::move(*tls));
  auto opened = connection->open(*endpoint);
  if (!opened) return opened.take_error();
  return WsHalves{WsReader(connection), std::make_shared<WsWriter>(connection)};
}

}  // namespace tulvik::net
