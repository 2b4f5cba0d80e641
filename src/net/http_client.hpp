// The HTTP client (libcurl). A client is built for one operation from its options, or shares the
// connections of another (`with_options`); the connections close when the last client sharing them is
// dropped. Requests to one server share its connections: one multiplexed HTTP/2 connection where the
// server offers HTTP/2 over TLS (ALPN; plain http stays HTTP/1.1), else up to kConnectionsPerServer
// kept-alive HTTP/1.1 connections; a request waits for a free connection beyond that. A new connection
// of any client resumes an earlier TLS session of the process where it can. Every request:
//   - follows up to 10 redirects over http and https only (an `Authorization` header is not carried to
//     another host), or with Redirects::SameOrigin only those to its own origin;
//   - sends no `User-Agent` unless the options name one, no `Content-Type` unless the request names
//     one, and never "Expect: 100-continue";
//   - is sent again only where that is safe, see below;
//   - honours the proxy variables of the environment.
// Sending again. A request that finds its kept-alive connection closed by the server may already have
// reached it. Only a request that is safe to repeat, one whose method is GET, HEAD, OPTIONS, PUT or
// DELETE, is then sent again: over the other kept-alive connections, and once more over a new
// connection when every one of them was closed. Any other request, POST and PATCH among them, goes
// out once, and one that got no answer fails; it is sent again only to follow a redirect, which is
// the server's answer. (A bodyless one of those goes over a new connection, where nothing can be
// found closed.)
// A request that gets no response (connection failure, time-out before the headers, TLS failure, ...)
// fails with the transport's error text, of kind Other. Once the headers have arrived the request
// succeeds whatever the status; a body that could not be read to its end is marked in
// `HttpResponse::body_error`. A body longer than the client's `max_body` fails the request once that
// much has been read, with kind Http and kResponseTooLarge, a text already in the form of an HTTP error
// line; nothing beyond it is read.
// A header whose name or value holds a line break or a NUL byte is refused before anything is sent,
// with "invalid header `{name}`", so that no outside text can add headers of its own.
//
// Thread-safe: a client may be used from any thread, also from several at once; requests sent at once
// from several threads share the connections.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "net/test_trust.hpp"  // tests set the CA that https requests trust (net/trust_store.hpp)
#include "support/json_record.hpp"
#include "support/result.hpp"

namespace tulvik::net {

class ConnectionPool;

struct HttpHeader {
  std::string name;
  std::string value;
};

// The redirects that a request follows.
enum class Redirects {
  Any,         // up to 10, over http and https
  SameOrigin,  // only those to the request's own scheme, host and port: the answer of a redirect to
               // another origin is the response (its status and headers; its body is not read)
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<HttpHeader> headers;
  std::string body;  // sent when not empty, and always for POST, PUT and PATCH
  Redirects redirects = Redirects::Any;
};

struct HttpResponse {
  int status = 0;
  std::vector<HttpHeader> headers;  // of the final response, in arrival order
  std::string body;
  // Set when the body was cut short (time-out, lost connection): the transport's error text.
  std::optional<std::string> body_error;

  // Status 200 to 299.
  bool success() const { return status >= 200 && status <= 299; }
  // The first header of that name, compared without regard to letter case.
  std::optional<std::string> header(std::string_view name) const;
  // The body as UTF-8 text for error messages: invalid sequences become U+FFFD; a body that was cut
  // short counts as empty.
  std::string text() const;
};

// The most that a client reads of one answer unless its options say otherwise, and the most that the
// answers waiting in a window hold together.
inline constexpr uint64_t kMaxResponseBody = uint64_t{64} << 20;
inline constexpr std::string_view kResponseTooLarge = "http: response too large";

struct HttpClientOptions {
  // Total time per request, from the start of the connection until the body has been read.
  std::optional<std::chrono::milliseconds> timeout;
  // Empty: no `User-Agent` header.
  std::string user_agent;
  // The most bytes of a body that are read, whether kept or streamed.
  uint64_t max_body = kMaxResponseBody;
  // The most bytes that the answers of a window (send_in_window) hold together, beside the one it
  // takes next.
  uint64_t max_window_bodies = kMaxResponseBody;
  // Tests only: called with the bytes that the answers of a window hold, the one taken next included,
  // each time they grow.
  std::function<void(uint64_t)> on_window_bodies;
};

// The most HTTP/1.1 connections a client keeps open to one server.
inline constexpr size_t kConnectionsPerServer = 6;
// How many independent requests are kept in flight (HttpClient::window). On HTTP/2, twice the streams
// that servers commonly allow at once on one connection (100): the server's limit bounds the streams
// open, libcurl holds the other requests until a stream is free, and answers that arrive before an
// earlier, slower one wait in line without stopping the streams. On HTTP/1.1, likewise twice the
// connections, so that a connection whose answer came before an earlier, slower one gets the next
// request at once.
inline constexpr size_t kWindowHttp2 = 200;
inline constexpr size_t kWindowHttp1 = 2 * kConnectionsPerServer;

// Receives each piece of a successful response's body, with the body's whole length when the response
// carried a valid Content-Length. Answers false to stop the transfer. The calls of one transfer come one
// after another while its `download` waits, on the thread that drives the client's connections.
using ChunkSink = std::function<bool(std::string_view chunk, std::optional<uint64_t> total)>;

// Makes request i of a window (HttpClient::send_in_window).
using RequestMaker = std::function<Result<HttpRequest>(size_t i)>;
// Takes the answer to request i of a window; answers false to end the window.
using ResponseTaker = std::function<bool(size_t i, Result<HttpResponse> answer)>;

class HttpClient {
 public:
  explicit HttpClient(HttpClientOptions options = {});

  // A client with `options` that shares this one's connections.
  HttpClient with_options(HttpClientOptions options) const;

  // How many independent requests are worth having in flight at once through this client's
  // connections: kWindowHttp2 once the last response came over HTTP/2, else kWindowHttp1.
  size_t window() const;

  // Sends the requests i below `count` as `send` does, keeping up to window() of them in flight, all
  // from the calling thread: `make(i)` is called in order of i as the window has room, and `take(i,
  // answer)` in order of i as the answers arrive, so that at most window() answers are held at once. A
  // request that `make` could not make is answered with make's error, without being sent. The answers
  // are held whole until taken: the bodies of those after the one taken next hold at most the
  // options' `max_window_bodies` bytes together. A body that would pass that is read on but not kept;
  // a request safe to repeat is then sent again once its answer is the one taken next, any other is
  // answered with kResponseTooLarge. A take that answers false ends the window:
  // nothing more is made or taken, and the requests still in flight are waited for and their answers
  // dropped.
  void send_in_window(size_t count, const RequestMaker& make, const ResponseTaker& take) const;

  // Sends the request and reads the whole response.
  Result<HttpResponse> send(const HttpRequest& request) const;

  // Sends the request and streams the body of a 2xx response to `sink` instead of keeping it; the body
  // of any other status is kept in the response as by `send`. A transfer stopped by `sink` fails.
  Result<HttpResponse> download(const HttpRequest& request, const ChunkSink& sink) const;

 private:
  Result<HttpResponse> perform(const HttpRequest& request, const ChunkSink* sink) const;

  HttpClientOptions options_;
  std::shared_ptr<ConnectionPool> pool_;
};

// A request whose body is `body` as compact JSON, with "Content-Type: application/json". An object
// built as `nlohmann::json` goes out with its members sorted by name; an `ordered_json` keeps its order.
template <class Json>
HttpRequest json_request(std::string method, std::string url, const Json& body) {
  return HttpRequest{std::move(method),
                     std::move(url),
                     {{"Content-Type", "application/json"}},
                     body.dump(-1, ' ', false, Json::error_handler_t::replace)};
}

// Adds "Authorization: Bearer {token}".
void add_bearer(HttpRequest& request, std::string_view token);

// The client's text for a response body that cannot be read as the expected JSON record.
inline constexpr std::string_view kBodyDecodeError = "error decoding response body";

// Reads the body as JSON with `parse_json` (duplicate members and deep nesting refused), then as a
// record with `read` (json -> Result<T>), to which the one parsed value is moved. A body cut short,
// text that `parse_json` refuses and a record that `read` refuses all give kBodyDecodeError.
template <class Read>
auto decode_json_body(const HttpResponse& response, Read&& read)
    -> decltype(read(std::declval<const nlohmann::json&>())) {
  if (response.body_error) return fail(std::string(kBodyDecodeError));
  Result<nlohmann::json> value = parse_json(response.body);
  if (!value) return fail(std::string(kBodyDecodeError));
  auto record = read(std::move(*value));
  if (!record) return fail(std::string(kBodyDecodeError));
  return record;
}

}  // namespace tulvik::net
