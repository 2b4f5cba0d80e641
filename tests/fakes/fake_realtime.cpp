#include "fakes/fake_realtime.hpp"

#include <array>
#include <deque>
#include <map>
#include <mutex>
#include <set>

#include <openssl/ssl.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "fakes/server_thread.hpp"
#include "fakes/test_certificate.hpp"

namespace tulvik::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using nlohmann::json;

namespace {

// A missing member, a member of another type and a value that is no object all give "", so callers
// can query frames of any shape without an exception.
std::string text_member(const json& value, const char* name) {
  if (!value.is_object()) return "";
  auto it = value.find(name);
  return it != value.end() && it->is_string() ? it->get<std::string>() : "";
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "a%2Fb" becomes "a/b": 2 * 16 + 15 = 47, and the index skips the two digits. A '%' without two
// hex digits after it is copied as it is, and so is '+'.
std::string percent_decode(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex_digit(text[i + 1]) >= 0 && hex_digit(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_digit(text[i + 1]) * 16 + hex_digit(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// The decoded value of `name` in the query of `target`, or none.
std::optional<std::string> query_value(std::string_view target, std::string_view name) {
  // The first match wins, and names are compared undecoded. In "/x?v=1&apikey=a%2Db" the pair
  // "v=1" is passed over and "apikey" gives "a-b". A name without '=' gives "", which differs from
  // none.
  size_t question = target.find('?');
  if (question == std::string_view::npos) return std::nullopt;
  std::string_view query = target.substr(question + 1);
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    size_t eq = pair.find('=');
    if (pair.substr(0, eq) == name) {
      return eq == std::string_view::npos ? "" : percent_decode(pair.substr(eq + 1));
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

// The client's ref is sent back unchanged, so that it can match the reply to its request.
json reply_frame(const std::string& topic, const json& ref) {
  return {{"event", "phx_reply"},
          {"payload", {{"response", json::object()}, {"status", "ok"}}},
          {"ref", ref},
          {"topic", topic}};
}

}  // namespace

// Text that did not parse is stored as null, for which this and topic() give "".
std::string RealtimeFrame::event() const { return text_member(json, "event"); }
std::string RealtimeFrame::topic() const { return text_member(json, "topic"); }

struct FakeRealtime::Impl {
  struct Session;
  struct Relay;

  Impl(std::string key, int plain_port) : anon_key(std::move(key)), plain_http_port(plain_port) {
    const TestCertificate& certificate = test_certificate();
    tls.use_certificate_chain_file(certificate.cert_pem.string());
    tls.use_private_key_file(certificate.key_pem.string(), ssl::context::pem);
    // OpenSSL takes a plain function here, so the callback is static and gets this object through
    // the argument set next.
    SSL_CTX_set_tlsext_servername_callback(tls.native_handle(), &Impl::on_server_name);
    SSL_CTX_set_tlsext_servername_arg(tls.native_handle(), this);
    acceptor.open(tcp::v4());
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    acceptor.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    acceptor.listen();
    port = acceptor.local_endpoint().port();
    // Queued before the thread starts: io.run() returns at once when the context has no work.
    accept();
    thread = std::make_unique<ServerThread>([this] { io.run(); }, [this] { io.stop(); });
  }

  ~Impl() {
    // The thread has to be gone first, as the session map is otherwise its own to change.
    thread.reset();
    sessions.clear();
  }

  // Runs within a handshake, on the I/O thread, so it locks against readers of the names. A client
  // that sends no name is accepted too, and nothing is recorded for it.
  static int on_server_name(SSL* ssl, int*, void* arg) {
    if (const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name)) {
      auto* self = static_cast<Impl*>(arg);
      std::lock_guard lock(self->mutex);
      self->server_names.emplace_back(name);
    }
    return SSL_TLSEXT_ERR_OK;
  }

  void accept();
  void relay_broadcast(int from, const std::string& topic, const json& payload);

  const std::string anon_key;
  // 0 means no relay: a connection that does not open with TLS is then dropped.
  const int plain_http_port;
  ssl::context tls{ssl::context::tls_server};
  asio::io_context io;
  tcp::acceptor acceptor{io};
  int port = 0;
  std::map<int, std::shared_ptr<Session>> sessions;  // open sockets; I/O thread only
  int next_id = 1;                                   // I/O thread only
  std::unique_ptr<ServerThread> thread;

  mutable std::mutex mutex;  // guards what follows
  std::vector<RealtimeFrame> frames;
  std::vector<std::string> targets;
  std::vector<std::string> server_names;
  // Only grows, while `open` falls again when a session closes. Refused requests count in neither.
  int accepted = 0;
  int open = 0;
};

// One client socket: TLS handshake, upgrade request, WebSocket accept, then frames until it closes.
struct FakeRealtime::Impl::Session : std::enable_shared_from_this<Session> {
  Session(Impl& owner, tcp::socket socket) : impl(owner), ws(std::move(socket), owner.tls) {}

  // Each handler holds a shared pointer to the session, which keeps the socket and buffers alive
  // while an operation is pending. A failed handshake starts nothing further, so the session then
  // goes away by itself.
  void start() {
    ws.next_layer().async_handshake(ssl::stream_base::server, [self = shared_from_this()](error_code ec) {
      if (!ec) self->read_request();
    });
  }

  void read_request() {
    http::async_read(ws.next_layer(), buffer, request, [self = shared_from_this()](error_code ec, size_t) {
      if (!ec) self->on_request();
    });
  }

  void on_request() {
    std::string target(request.target());
    {
      std::lock_guard lock(impl.mutex);
      impl.targets.push_back(target);
    }
    // `ok` stands for "not refused" here; it is never sent by refuse().
    http::status refusal = http::status::ok;
    // The path is compared without its query. A wrong path gives 404; the right path without an
    // upgrade, or with an absent or different apikey, gives 401.
    if (std::string_view(target).substr(0, target.find('?')) != "/realtime/v1/websocket") {
      refusal = http::status::not_found;
    } else if (!websocket::is_upgrade(request) || query_value(target, "apikey") != impl.anon_key) {
      refusal = http::status::unauthorized;
    }
    if (refusal != http::status::ok) return refuse(refusal);
    // The request has already been read from the stream, so it is handed over; otherwise the
    // accept would wait for another one.
    ws.async_accept(request, [self = shared_from_this()](error_code ec) {
      if (ec) return;
      // Ids start at 1 and follow the order in which upgrades complete, not the order of
      // connecting.
      self->id = self->impl.next_id++;
      self->impl.sessions[self->id] = self;
      {
        std::lock_guard lock(self->impl.mutex);
        ++self->impl.accepted;
        ++self->impl.open;
      }
      self->read();
    });
  }

  void refuse(http::status status) {
    auto response = std::make_shared<http::response<http::string_body>>(status, request.version());
    response->prepare_payload();
    // The write only refers to the response, so the handler holds it until the write is done.
    http::async_write(ws.next_layer(), *response, [self = shared_from_this(), response](error_code, size_t) {
      beast::get_lowest_layer(self->ws).close();
    });
  }

  void read() {
    ws.async_read(buffer, [self = shared_from_this()](error_code ec, size_t) {
      if (ec) return self->closed();
      // Binary messages are read and dropped without a record.
      if (self->ws.got_text()) self->on_text(beast::buffers_to_string(self->buffer.data()));
      // The next read appends to the buffer, so the message just handled has to go first.
      self->buffer.clear();
      self->read();
    });
  }

  void closed() {
    // Only a session still in the map lowers the count, so it cannot be counted out twice.
    if (impl.sessions.erase(id) == 0) return;
    std::lock_guard lock(impl.mutex);
    --impl.open;
  }

  void on_text(std::string text) {
    // With exceptions off, bad JSON comes back as a discarded value. It is recorded as null beside
    // the raw text, so a test can still see what arrived.
    json frame = json::parse(text, nullptr, false);
    if (frame.is_discarded()) frame = nullptr;
    {
      std::lock_guard lock(impl.mutex);
      impl.frames.push_back(RealtimeFrame{id, text, frame});
    }
    if (!frame.is_object()) return;
    std::string event = text_member(frame, "event");
    std::string topic = text_member(frame, "topic");
    json ref = frame.contains("ref") ? frame["ref"] : json(nullptr);
    if (event == "phx_join") {
      // From here on the session receives other clients' broadcasts on this topic. Joining again
      // changes nothing in the set but is still answered.
      topics.insert(topic);
      send(reply_frame(topic, ref).dump());
    } else if (event == "heartbeat" && topic == "phoenix") {
      send(reply_frame(topic, ref).dump());
    } else if (event == "broadcast") {
      impl.relay_broadcast(id, topic, frame.contains("payload") ? frame["payload"] : json(nullptr));
    }
  }

  // Queues a text frame; frames go out one after the other.
  void send(std::string text) {
    out.push_back(std::move(text));
    // The stream allows one write at a time. A size of 1 means that none is running; with 2 or
    // more, the handler of the running write sends the next.
    if (out.size() == 1) write_front();
  }

  void write_front() {
    ws.text(true);
    // The buffer only points into the front string, which therefore stays queued until the handler
    // pops it. Appending to a deque does not move it.
    ws.async_write(asio::buffer(out.front()), [self = shared_from_this()](error_code ec, size_t) {
      self->out.pop_front();
      if (!ec && !self->out.empty()) self->write_front();
    });
  }

  Impl& impl;
  // WebSocket over TLS over TCP: next_layer() is the TLS stream, used directly for the handshake,
  // the request and a refusal.
  websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws;
  beast::flat_buffer buffer;
  http::request<http::string_body> request;
  int id = 0;
  std::set<std::string> topics;
  std::deque<std::string> out;
};

// A plain connection passed through, byte for byte, to the plain HTTP port.
struct FakeRealtime::Impl::Relay : std::enable_shared_from_this<Relay> {
  Relay(asio::io_context& io, tcp::socket socket) : client(std::move(socket)), server(io) {}

  void start(int port) {
    tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port));
    server.async_connect(endpoint, [self = shared_from_this()](error_code ec) {
      if (ec) return self->close();
      // Both directions run at once from here, each with its own byte array.
      self->pump(self->client, self->server, self->up);
      self->pump(self->server, self->client, self->down);
    });
  }

  // Reads a chunk, writes all of it, and only then reads again, so the array is never overwritten
  // while it is being sent. The references stay valid because they are to members of the relay
  // that `self` keeps alive.
  void pump(tcp::socket& from, tcp::socket& to, std::array<char, 16384>& bytes) {
    from.async_read_some(asio::buffer(bytes),
                         [self = shared_from_this(), &from, &to, &bytes](error_code ec, size_t n) {
                           if (ec) return self->close();
                           asio::async_write(to, asio::buffer(bytes.data(), n),
                                             [self, &from, &to, &bytes](error_code write_ec, size_t) {
                                               if (write_ec) return self->close();
                                               self->pump(from, to, bytes);
                                             });
                         });
  }

  // Closing both sockets also ends the other direction: its pending operation fails and calls this
  // again, where the ignored error code keeps a repeated close from throwing.
  void close() {
    error_code ignored;
    client.close(ignored);
    server.close(ignored);
  }

  tcp::socket client;
  tcp::socket server;
  std::array<char, 16384> up{};
  std::array<char, 16384> down{};
};

void FakeRealtime::Impl::accept() {
  acceptor.async_accept([this](error_code ec, tcp::socket accepted_socket) {
    if (ec) return;
    auto socket = std::make_shared<tcp::socket>(std::move(accepted_socket));
    auto first = std::make_shared<unsigned char>(0);
    // Peeking leaves the byte in the socket, so the TLS handshake or the relay still reads the
    // stream from its start.
    socket->async_receive(asio::buffer(first.get(), 1), tcp::socket::message_peek,
                          [this, socket, first](error_code peek_ec, size_t n) {
                            if (peek_ec || n == 0) return;
                            constexpr unsigned char kTlsHandshakeRecord = 0x16;
                            if (*first == kTlsHandshakeRecord) {
                              std::make_shared<Session>(*this, std::move(*socket))->start();
                            } else if (plain_http_port != 0) {
                              std::make_shared<Relay>(io, std::move(*socket))->start(plain_http_port);
                            }
                          });
    // The next accept does not wait for the peek, so a client that connects and sends nothing
    // holds up nobody else.
    accept();
  });
}

// The sender is left out. If sessions 1 and 2 have joined a topic and 3 has not, a broadcast from
// 1 reaches only 2. The ref is null, as the frame answers no request.
void FakeRealtime::Impl::relay_broadcast(int from, const std::string& topic, const json& payload) {
  json frame = {{"event", "broadcast"}, {"payload", payload}, {"ref", nullptr}, {"topic", topic}};
  std::string text = frame.dump();
  for (auto& [id, session] : sessions) {
    if (id != from && session->topics.count(topic)) session->send(text);
  }
}

FakeRealtime::FakeRealtime(std::string anon_key, int plain_http_port)
    : impl_(std::make_unique<Impl>(std::move(anon_key), plain_http_port)) {}

FakeRealtime::~FakeRealtime() = default;

// Needs no lock: the port is set before the thread starts and does not change afterwards.
int FakeRealtime::port() const { return impl_->port; }

std::vector<RealtimeFrame> FakeRealtime::frames() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->frames;
}

std::vector<RealtimeFrame> FakeRealtime::frames_of(int connection) const {
  std::vector<RealtimeFrame> selected;
  // frames() returns a copy, so moving entries out of it leaves the record intact.
  for (RealtimeFrame& frame : frames()) {
    if (frame.connection == connection) selected.push_back(std::move(frame));
  }
  return selected;
}

std::vector<std::string> FakeRealtime::upgrade_targets() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->targets;
}

std::vector<std::string> FakeRealtime::server_names() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->server_names;
}

int FakeRealtime::connections_accepted() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->accepted;
}

int FakeRealtime::connections_open() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->open;
}

// Returns before anything is closed. A session leaves the map, and connections_open() falls, only
// once its pending read fails, so a test has to wait for that.
void FakeRealtime::close_connections() {
  asio::post(impl_->io, [impl = impl_.get()] {
    for (auto& [id, session] : impl->sessions) {
      session->ws.async_close(websocket::close_code::normal, [session](error_code) {});
    }
  });
}

// Reaches every open session whatever topics it has joined, with the text sent as given. Posting
// keeps the map and the write queues on the I/O thread, and frames already queued go out first.
void FakeRealtime::send_to_all(std::string text) {
  asio::post(impl_->io, [impl = impl_.get(), text = std::move(text)] {
    for (auto& [id, session] : impl->sessions) session->send(text);
  });
}

}  // namespace tulvik::testing
