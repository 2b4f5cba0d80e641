/*
 * Drives HttpClient against servers on loopback: a fake web service that records requests, httplib
 * servers with handlers written in each test, an HTTP/2 front, and a small raw-socket server. The
 * servers work on other threads than the test, so flags, counters and recorded ports cross threads
 * through atomics or mutexes, and a server has to be let go by its test before it can stop. Trust
 * for the TLS tests comes from set_test_ca_file, which lies outside any one client: it is set
 * before the requests that need it and emptied afterwards, or later tests would run with the
 * changed trust. The checks cover both ends, what the caller gets back and what the server
 * received.
 */
#include "net/http_client.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include "fakes/fake_web_service.hpp"
#include "fakes/http2_front.hpp"
#include "fakes/loopback.hpp"
#include "fakes/server_thread.hpp"
#include "fakes/test_certificate.hpp"
#include "support/temp_dir.hpp"
#include "support/wait_until.hpp"

namespace tulvik::net {
namespace {

using namespace std::chrono_literals;
using testing::FakeResponse;
using testing::FakeWebService;
using testing::RecordedRequest;

TEST(HttpClient, SendsJsonBearerAndAnswersStatusHeadersBody) {
  FakeWebService service;
  service.respond("POST", "/api/echo", {201, R"({"ok":true})"});
  HttpRequest request =
      json_request("POST", service.base_url() + "/api/echo", nlohmann::json{{"zeta", 1}, {"alpha", "é"}});
  add_bearer(request, "tok-1");

  auto response = HttpClient().send(request);
  ASSERT_TRUE(response) << response.error();
  EXPECT_EQ(response->status, 201);
  EXPECT_TRUE(response->success());
  EXPECT_EQ(response->body, R"({"ok":true})");
  // The fake was given only a status and a body, so this type is the one it sends by default.
  EXPECT_EQ(response->header("content-type"), "application/json");
  EXPECT_FALSE(response->body_error);

  RecordedRequest received = service.requests_to("/api/echo").at(0);
  EXPECT_EQ(received.body, R"({"alpha":"é","zeta":1})");
  EXPECT_EQ(received.header("Content-Type"), "application/json");
  EXPECT_EQ(received.header("Authorization"), "Bearer tok-1");
  // No user_agent option was set, so no such header may appear, not even a default one. Without
  // Expect the body goes out with no wait for a 100 Continue.
  EXPECT_FALSE(received.has_header("User-Agent"));
  EXPECT_FALSE(received.has_header("Expect"));
}

TEST(HttpClient, OrderedJsonKeepsItsOrderAndUserAgentIsSentWhenSet) {
  FakeWebService service;
  // ordered_json writes keys in the order they were inserted, unlike the sorted nlohmann::json, so
  // json_request must not convert one into the other.
  nlohmann::ordered_json body;
  body["zeta"] = true;
  body["alpha"] = false;
  auto response =
      HttpClient({.user_agent = "Agent/1"}).send(json_request("PATCH", service.base_url() + "/api/x", body));
  ASSERT_TRUE(response) << response.error();
  // Nothing is registered for this path, so the fake answers 404 and still records the request. An
  // HTTP error status is a response, not a failed Result; only success() turns false.
  EXPECT_EQ(response->status, 404);
  EXPECT_FALSE(response->success());
  RecordedRequest received = service.requests().at(0);
  EXPECT_EQ(received.method, "PATCH");
  EXPECT_EQ(received.body, R"({"zeta":true,"alpha":false})");
  EXPECT_EQ(received.header("User-Agent"), "Agent/1");
}

TEST(HttpClient, FollowsRedirectsAndSendsBodylessMethods) {
  FakeWebService service;
  service.respond("GET", "/new", {200, "moved here", "text/plain"});
  service.respond("GET", "/old", {302, "", "text/plain", {{"Location", service.base_url() + "/new"}}});

  // The request leaves its redirect policy at the default, which follows the 302 and hands back
  // only the final answer.
  auto response = HttpClient().send({"GET", service.base_url() + "/old"});
  ASSERT_TRUE(response) << response.error();
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->body, "moved here");
  // Only GET is registered for /new, so the status is not checked here; what counts is that DELETE
  // arrives with an empty body.
  auto deleted = HttpClient().send({"DELETE", service.base_url() + "/new"});
  ASSERT_TRUE(deleted);
  EXPECT_EQ(service.requests().back().method, "DELETE");
  EXPECT_EQ(service.requests().back().body, "");
}

TEST(HttpClient, NoResponseGivesTransportErrorText) {
  std::string url;
  {
    // The service lives just long enough to give out a port. Once this block ends nothing listens
    // there, so the connection fails without the test having to guess a free port.
    FakeWebService stopped;
    url = stopped.base_url() + "/";
  }
  auto response = HttpClient().send({"GET", url});
  ASSERT_FALSE(response);
  // Only the address is looked for, so the rest of the wording may change without breaking the
  // test.
  EXPECT_NE(response.error().find("127.0.0.1"), std::string::npos) << response.error();
}

TEST(HttpClient, RefusesHeadersThatWouldStartAnotherHeader) {
  FakeWebService service;
  // The third value needs its explicit length of 5 (t, o, k, NUL, x). Built from the literal alone
  // it would stop at the NUL and become the valid value "tok".
  const std::string values[] = {"tok\r\nX-Injected: yes", "tok\nX-Injected: yes", std::string("tok\0x", 5)};
  for (const std::string& value : values) {
    auto response = HttpClient().send({"GET", service.base_url() + "/", {{"Authorization", value}}});
    ASSERT_FALSE(response);
    // The message names the header but not its value, which for Authorization would be a
    // credential.
    EXPECT_EQ(response.error(), "invalid header `Authorization`");
  }
  EXPECT_TRUE(service.requests().empty()) << "nothing was sent";
}

TEST(HttpClient, TotalTimeOutBeforeHeadersFailsAndDuringBodyMarksTheBody) {
  // The server holds back the headers, or the rest of the body, until the client has given up.
  std::atomic<bool> headers_given_up = false, body_given_up = false;
  httplib::Server server;
  server.Get("/slow-headers", [&](const httplib::Request&, httplib::Response& r) {
    testing::wait_until([&] { return headers_given_up.load(); });
    r.set_content("late", "text/plain");
  });
  server.Get("/slow-body", [&](const httplib::Request&, httplib::Response& r) {
    r.set_chunked_content_provider("text/plain", [&](size_t offset, httplib::DataSink& sink) {
      // httplib calls the provider again and again with the number of bytes written so far: at
      // offset 0 it sends "first", and the next call, at offset 5, waits until the client has
      // given up.
      if (offset == 0) return sink.write("first", 5);
      testing::wait_until([&] { return body_given_up.load(); });
      sink.done();
      return true;
    });
  });
  testing::ServerThread running(server);

  auto no_headers = HttpClient({.timeout = 300ms}).send({"GET", running.url() + "/slow-headers"});
  // Set as soon as send returns and before any assertion that could leave the test, because the
  // handler still waits on this flag and `running` has to stop the server.
  headers_given_up = true;
  EXPECT_FALSE(no_headers);
  // Long enough for the headers to arrive on a busy machine.
  auto cut_short = HttpClient({.timeout = 2s}).send({"GET", running.url() + "/slow-body"});
  body_given_up = true;
  ASSERT_TRUE(cut_short) << cut_short.error();
  EXPECT_EQ(cut_short->status, 200);
  // The same time-out has two outcomes: before the headers the Result fails, after them the
  // response keeps its status and carries body_error. text() then gives an empty string, not the
  // "first" that the server had written.
  EXPECT_TRUE(cut_short->body_error);
  EXPECT_EQ(cut_short->text(), "");
}

TEST(HttpClient, DownloadStreamsChunksWithTotalAndKeepsErrorBodies) {
  FakeWebService service;
  std::string payload(300000, 'x');
  service.respond("GET", "/pkg", {200, payload, "application/octet-stream"});
  service.respond("GET", "/missing", {404, "no such package", "text/plain"});

  std::string received;
  std::optional<uint64_t> total;
  auto ok = HttpClient().download({"GET", service.base_url() + "/pkg"},
                                  [&](std::string_view chunk, std::optional<uint64_t> length) {
                                    // Chunks are appended, so the test does not depend on how the
                                    // payload is cut up. The total is overwritten by each call and
                                    // checked once at the end.
                                    received.append(chunk);
                                    total = length;
                                    return true;
                                  });
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(received, payload);
  EXPECT_EQ(total, payload.size());
  // What went to the callback is not kept a second time in the response.
  EXPECT_TRUE(ok->body.empty());

  int calls = 0;
  auto missing =
      HttpClient().download({"GET", service.base_url() + "/missing"},
                            [&](std::string_view, std::optional<uint64_t>) { return ++calls, true; });
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->body, "no such package");
  // The callback never sees the body of an error answer, so a caller that writes chunks to a file
  // does not store an error page as the download. The text stays in the response body instead.
  EXPECT_EQ(calls, 0);

  // A callback that returns false ends the transfer, and the caller gets a failed Result rather
  // than a shortened success.
  auto stopped = HttpClient().download({"GET", service.base_url() + "/pkg"},
                                       [](std::string_view, std::optional<uint64_t>) { return false; });
  EXPECT_FALSE(stopped);
}

TEST(HttpClient, ABodyBeyondTheLimitFailsTheRequest) {
  // 65 MiB of "[" in pieces, without a length.
  httplib::Server server;
  server.Get("/brackets", [](const httplib::Request&, httplib::Response& r) {
    r.set_chunked_content_provider("application/json", [](size_t offset, httplib::DataSink& sink) {
      static const std::string piece(1 << 20, '[');
      // The offset grows by 1 MiB a call, so this equality is met exactly one piece past the
      // limit. It would be stepped over if the limit were not a whole number of pieces.
      if (offset == kMaxResponseBody + piece.size()) {
        sink.done();
        return true;
      }
      // The answer has no Content-Length, so the client can find the excess only by counting what
      // arrives.
      return sink.write(piece.data(), piece.size());
    });
  });
  // A busy machine can leave the client unread for longer than the server's usual five seconds; the
  // server must not end the body early, since a cut body is a different failure.
  server.set_write_timeout(std::chrono::minutes(1));
  testing::ServerThread running(server);
  auto brackets = HttpClient().send({"GET", running.url() + "/brackets"});
  ASSERT_FALSE(brackets);
  EXPECT_EQ(brackets.error(), "http: response too large");

  // At the limit a body is read whole; one byte more, kept or streamed, fails.
  FakeWebService service;
  service.respond("GET", "/body", {200, std::string(1000, 'b'), "text/plain"});
  HttpRequest request{"GET", service.base_url() + "/body"};
  auto at_limit = HttpClient({.max_body = 1000}).send(request);
  ASSERT_TRUE(at_limit) << at_limit.error();
  EXPECT_EQ(at_limit->body.size(), 1000u);
  // The body has 1000 bytes, so a limit of 1000 passes and 999 fails: the limit itself is still
  // allowed.
  EXPECT_EQ(HttpClient({.max_body = 999}).send(request).error(), "http: response too large");
  size_t streamed = 0;
  auto count = [&](std::string_view chunk, std::optional<uint64_t>) {
    streamed += chunk.size();
    return true;
  };
  auto download = HttpClient({.max_body = 999}).download(request, count);
  ASSERT_FALSE(download);
  EXPECT_EQ(download.error(), "http: response too large");
  // The download fails as a whole, yet the callback may already have had some chunks. Those
  // together must not go beyond the limit of 999.
  EXPECT_LE(streamed, 999u);
}

TEST(HttpClient, HttpsTrustsTheTestCaFileOnly) {
  const testing::TestCertificate& certificate = testing::test_certificate();
  // cert_pem and key_pem are file paths, not PEM text. The same certificate file later serves as
  // the client's trust file.
  httplib::SSLServer server(certificate.cert_pem.c_str(), certificate.key_pem.c_str());
  server.Get("/",
             [](const httplib::Request&, httplib::Response& r) { r.set_content("secure", "text/plain"); });
  testing::ServerThread running(server);
  HttpRequest request{"GET", running.url("https") + "/"};

  // Sent before the trust file is set, this shows that the server's certificate is refused by
  // default, so the later success is due to set_test_ca_file.
  EXPECT_FALSE(HttpClient().send(request));
  set_test_ca_file(certificate.cert_pem);
  auto trusted = HttpClient().send(request);
  // Emptied before the assertions, since a failing ASSERT leaves the test at once and would skip a
  // later reset.
  set_test_ca_file({});
  ASSERT_TRUE(trusted) << trusted.error();
  EXPECT_EQ(trusted->body, "secure");
}

// The trusted certificates are parsed once for all connections, and again when their file changes.
TEST(HttpClient, ATrustFileThatChangesIsReadAgain) {
  const testing::TestCertificate& certificate = testing::test_certificate();
  httplib::SSLServer server(certificate.cert_pem.c_str(), certificate.key_pem.c_str());
  server.Get("/", [](const httplib::Request&, httplib::Response& r) { r.set_content("secure", "text/plain"); });
  testing::ServerThread running(server);
  HttpRequest request{"GET", running.url("https") + "/"};
  testing::TempDir dir;
  std::filesystem::path trust = dir / "trust.pem";

  // The system bundle is a valid trust file that does not vouch for the test certificate, so the
  // first request fails on trust and not on a broken file. The copy throws where this bundle does
  // not exist.
  std::filesystem::copy_file("/etc/ssl/certs/ca-certificates.crt", trust);
  set_test_ca_file(trust);
  EXPECT_FALSE(HttpClient().send(request));
  // The path stays the same and only the content changes, so certificates remembered by path alone
  // would make the next request fail.
  std::filesystem::copy_file(certificate.cert_pem, trust, std::filesystem::copy_options::overwrite_existing);
  auto trusted = HttpClient().send(request);
  std::filesystem::remove(trust);
  // With the file gone the request has to fail; going on with the certificates parsed last would
  // let it succeed.
  auto missing = HttpClient().send(request);
  set_test_ca_file({});
  ASSERT_TRUE(trusted) << trusted.error();
  EXPECT_EQ(trusted->body, "secure");
  EXPECT_FALSE(missing);
}

// A client's requests made one after another go over one kept-alive connection, plain and over TLS;
// its requests sent at once from several threads each get their own answer.
TEST(HttpClient, RequestsReuseTheOpenConnection) {
  const testing::TestCertificate& certificate = testing::test_certificate();
  httplib::Server plain;
  httplib::SSLServer secure(certificate.cert_pem.c_str(), certificate.key_pem.c_str());
  std::mutex mutex;
  std::vector<int> client_ports;
  auto record = [&](const httplib::Request& request, httplib::Response& response) {
    std::lock_guard lock(mutex);
    // The client's port identifies the connection: two requests from the same port came over the
    // same TCP connection.
    client_ports.push_back(request.remote_port);
    response.set_content(request.path, "text/plain");
  };
  for (httplib::Server* server : {&plain, static_cast<httplib::Server*>(&secure)}) {
    // Each server gets 11 requests, 3 one by one and 8 at once, so a count of 100 keeps it from
    // ending a connection by itself and spoiling the comparison of ports.
    server->set_keep_alive_max_count(100);
    server->Get(".*", record);
  }
  testing::ServerThread plain_running(plain);
  testing::ServerThread secure_running(secure);
  set_test_ca_file(certificate.cert_pem);
  for (const std::string& base : {plain_running.url(), secure_running.url("https")}) {
    SCOPED_TRACE(base);
    HttpClient client({.timeout = 10s});
    // No lock is needed here, as no request is under way: the senders of the previous round have
    // been joined.
    client_ports.clear();
    for (int i = 0; i < 3; ++i) {
      auto response = client.send({"GET", base + "/one-by-one"});
      ASSERT_TRUE(response) << response.error();
    }
    ASSERT_EQ(client_ports.size(), 3u);
    EXPECT_EQ(client_ports[1], client_ports[0]);
    EXPECT_EQ(client_ports[2], client_ports[0]);

    std::vector<std::thread> senders;
    std::vector<std::string> bodies(8);
    for (size_t i = 0; i < bodies.size(); ++i) {
      // `i` is copied because the loop changes it while the threads run. `bodies` has its full
      // size beforehand, so each thread writes only its own element and needs no lock.
      senders.emplace_back([&, i] {
        auto response = client.send({"GET", base + "/at-once/" + std::to_string(i)});
        bodies[i] = response ? response->body : response.error();
      });
    }
    for (std::thread& sender : senders) sender.join();
    for (size_t i = 0; i < bodies.size(); ++i) EXPECT_EQ(bodies[i], "/at-once/" + std::to_string(i));
  }
  set_test_ca_file({});
}

// A TLS server that ends idle connections after a second: once it has ended more kept-alive
// connections than libcurl tries one after another, a request still goes through, over a new one.
TEST(HttpClient, ARequestAfterTheServerEndedEveryIdleConnectionGoesThrough) {
  const testing::TestCertificate& certificate = testing::test_certificate();
  httplib::SSLServer server(certificate.cert_pem.c_str(), certificate.key_pem.c_str());
  server.set_keep_alive_timeout(1);
  server.Get(".*", [](const httplib::Request& request, httplib::Response& response) {
    std::this_thread::sleep_for(100ms);  // so that the requests sent at once each hold a connection
    response.set_content(request.path, "text/plain");
  });
  testing::ServerThread running(server);
  set_test_ca_file(certificate.cert_pem);
  HttpClient client({.timeout = 10s});
  std::vector<std::thread> senders;
  for (size_t i = 0; i < kConnectionsPerServer; ++i) {
    // ASSERT_TRUE returns only from this lambda, so a failed sender is reported while the others
    // and the test go on.
    senders.emplace_back([&] { ASSERT_TRUE(client.send({"GET", running.url("https") + "/at-once"})); });
  }
  for (std::thread& sender : senders) sender.join();
  // Longer than the server's one second of idle time, so the connections left by the senders have
  // ended when the next request starts.
  std::this_thread::sleep_for(1500ms);
  auto response = client.send({"GET", running.url("https") + "/after"});
  set_test_ca_file({});
  ASSERT_TRUE(response) << response.error();
  EXPECT_EQ(response->body, "/after");
}

// A server that offers HTTP/2 (nghttpx in front of the fake) gets every request over it, requests sent
// at once from several threads included, and the client's window grows to the HTTP/2 one; over plain
// http and over TLS without HTTP/2 the requests go as HTTP/1.1 and the window stays small.
TEST(HttpClient, Http2IsUsedWhereTheServerOffersIt) {
  FakeWebService service;
  service.handle("GET", "/version", [](const RecordedRequest& request) {
    // nghttpx adds a Via header with the protocol version to what it forwards, so echoing it shows
    // how the request reached the front: "2 nghttpx" over HTTP/2, and an empty body when the
    // service is asked directly.
    return FakeResponse{200, request.header("Via"), "text/plain"};
  });
  testing::Http2Front front(service.port());
  set_test_ca_file(testing::test_certificate().cert_pem);

  HttpClient plain({.timeout = 10s});
  auto first = plain.send({"GET", service.base_url() + "/version"});
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->body, "");
  EXPECT_EQ(plain.window(), kWindowHttp1);

  HttpClient client({.timeout = 10s});
  // A new client starts with the HTTP/1.1 window; only the answers that came over HTTP/2 raise it,
  // as the last check shows.
  EXPECT_EQ(client.window(), kWindowHttp1);
  std::vector<std::thread> senders;
  std::vector<std::string> bodies(8);
  for (size_t i = 0; i < bodies.size(); ++i) {
    senders.emplace_back([&, i] {
      auto response = client.send({"GET", front.url() + "/version"});
      bodies[i] = response ? response->body : response.error();
    });
  }
  for (std::thread& sender : senders) sender.join();
  set_test_ca_file({});
  for (const std::string& body : bodies) EXPECT_EQ(body, "2 nghttpx");
  EXPECT_EQ(client.window(), kWindowHttp2);
}

TEST(HttpClient, DecodeJsonBodyGivesOneTextForEveryFailure) {
  auto read_number = [](const nlohmann::json& v) -> Result<int> {
    if (!v.is_number_integer()) return fail("not a number");
    return v.get<int>();
  };
  HttpResponse good{200, {}, "42"};
  EXPECT_EQ(*decode_json_body(good, read_number), 42);
  // In order: text that is not JSON, JSON that the reader refuses, an object naming a key twice, a
  // number beyond the range of a double, and a body that would decode to 42 but carries a body
  // error. All must give kBodyDecodeError, so the reader's own "not a number" does not show.
  const HttpResponse bad[] = {
      {200, {}, "not json"},
      {200, {}, R"("text")"},
      {200, {}, R"({"a":1,"a":2})"},
      {200, {}, "1e400"},
      {200, {}, "42", std::string("cut short")},
  };
  for (const HttpResponse& response : bad) {
    auto decoded = decode_json_body(response, read_number);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error(), kBodyDecodeError);
  }
}

// A plain HTTP/1.1 server on raw sockets: it answers a GET after 100 ms (so that GETs sent at once each
// hold a connection) and keeps the connection; it reads any other request whole, counts it and closes
// the connection without an answer.
class ClosesWithoutAnswer {
 public:
  // Port 0 lets the system choose a free port, which getsockname then reads back. The acceptor is
  // started in the body and not in the initializer list, because it uses mutex_, open_ and
  // connections_, which are declared after acceptor_ and would not exist yet.
  ClosesWithoutAnswer() : listener_(socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address = testing::loopback_address(0);
    socklen_t length = sizeof address;
    if (bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 || listen(listener_, 16) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("cannot listen");
    }
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { accept_all(); });
  }
  // The order matters. Shutting down the listener wakes accept, and once the acceptor has ended no
  // connection can be added. Shutting down the open sockets then wakes each recv. The joins happen
  // outside the lock because serve takes mutex_ to count a request.
  ~ClosesWithoutAnswer() {
    shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    {
      std::lock_guard lock(mutex_);
      for (int fd : open_) shutdown(fd, SHUT_RDWR);
    }
    for (std::thread& t : connections_) t.join();
    close(listener_);
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int received(const std::string& method) {
    std::lock_guard lock(mutex_);
    // operator[] adds a zero for a method not seen yet, which is why this method is not const.
    return received_[method];
  }

 private:
  void accept_all() {
    for (int fd; (fd = accept(listener_, nullptr, nullptr)) >= 0;) {
      // The socket and its thread are recorded under one lock.
      std::lock_guard lock(mutex_);
      open_.push_back(fd);
      connections_.emplace_back([this, fd] { serve(fd); });
    }
  }
  void serve(int fd) {
    // Kept across requests: bytes read past the end of one request are the start of the next.
    std::string data;
    char buffer[4096];
    for (;;) {
      size_t head_end;
      while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
        ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) return;
        data.append(buffer, static_cast<size_t>(n));
      }
      std::string method = data.substr(0, data.find(' '));
      size_t length = 0;
      // "Content-Length: " has 16 characters, and stoul stops at the line end after the digits. A
      // match must lie before head_end: npos does not, so a request without the header has length
      // 0, and the same text inside a body is ignored.
      if (size_t at = data.find("Content-Length: "); at < head_end) length = std::stoul(data.substr(at + 16));
      // The 4 is the blank line's "\r\n\r\n". The body {"a":1} has 7 bytes, so such a request is
      // complete at head_end + 11.
      while (data.size() < head_end + 4 + length) {
        ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) return;
        data.append(buffer, static_cast<size_t>(n));
      }
      data.erase(0, head_end + 4 + length);
      if (method != "GET") {
        std::lock_guard lock(mutex_);
        // Counted before the shutdown, so a client that has seen its connection end finds the
        // request already in received().
        ++received_[method];
        // The descriptor is shut down but not closed, so its number cannot pass to another
        // connection while open_ still lists it.
        shutdown(fd, SHUT_RDWR);
        return;
      }
      std::this_thread::sleep_for(100ms);
      std::string_view answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
      // MSG_NOSIGNAL turns a write to a connection the client has ended into an error return;
      // otherwise SIGPIPE would end the whole test program.
      if (send(fd, answer.data(), answer.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(answer.size())) return;
    }
  }

  int listener_;
  int port_ = 0;
  std::thread acceptor_;
  // Guards open_, connections_ and received_. The destructor reads connections_ without it, which
  // works because only the acceptor adds to it and has been joined by then.
  std::mutex mutex_;
  std::vector<int> open_;
  std::vector<std::thread> connections_;
  std::map<std::string, int> received_;
};

// A POST or PATCH that reached the server, which closed its kept-alive connection without an answer,
// is not sent again, neither by libcurl over the other kept-alive connections nor over a new one.
TEST(HttpClient, ARequestNotSafeToRepeatIsSentOnceThoughItGotNoAnswer) {
  ClosesWithoutAnswer server;
  HttpClient client({.timeout = 10s});
  std::vector<std::thread> senders;
  // The GETs, held 100 ms each, leave the client with several kept-alive connections, so a repeat
  // over another one would be possible and would show in the count.
  for (size_t i = 0; i < kConnectionsPerServer; ++i) {
    senders.emplace_back([&] { ASSERT_TRUE(client.send({"GET", server.url() + "/warm"})); });
  }
  for (std::thread& sender : senders) sender.join();

  for (const char* method : {"POST", "PATCH"}) {
    auto sent = client.send(json_request(method, server.url() + "/api/file", nlohmann::json{{"a", 1}}));
    ASSERT_FALSE(sent) << method;
    EXPECT_EQ(sent.error(), "Server returned nothing (no headers, no data)");
    EXPECT_EQ(sent.error_kind(), ErrorKind::Other);
    // The error alone would look the same after a silent repeat; the server's count shows that the
    // request was sent once.
    EXPECT_EQ(server.received(method), 1) << method;
  }
}

// A request for its own origin follows a redirect there, body and all, but not one to another host or
// port, nor from https to http: that answer is the response, and nothing reaches the other server.
TEST(HttpClient, ARequestForItsOwnOriginFollowsNoRedirectElsewhere) {
  FakeWebService elsewhere;
  const testing::TestCertificate& certificate = testing::test_certificate();
  httplib::SSLServer secure(certificate.cert_pem.c_str(), certificate.key_pem.c_str());
  int port = 0;
  // Takes a function rather than a string because the port is known only once the server runs.
  // `location` is called for each request and so reads the value assigned to `port` later.
  auto redirect = [&](std::function<std::string()> location) {
    return [location](const httplib::Request&, httplib::Response& response) {
      // 307 keeps the method and the body, so following /to-own must send the POST again with its
      // JSON, which /x echoes.
      response.status = 307;
      response.set_header("Location", location());
    };
  };
  secure.Post("/to-other-port", redirect([&] { return elsewhere.base_url() + "/x"; }));
  // Host and port are the server's own and only the scheme differs, so this case checks that the
  // scheme counts as part of the origin.
  secure.Post("/to-http", redirect([&] { return "http://127.0.0.1:" + std::to_string(port) + "/x"; }));
  secure.Post("/to-own", redirect([] { return "/x"; }));
  secure.Post("/x", [](const httplib::Request& request, httplib::Response& response) {
    response.set_content("got " + request.body, "text/plain");
  });
  testing::ServerThread running(secure);
  port = running.port();
  set_test_ca_file(certificate.cert_pem);

  const std::tuple<std::string, int, std::string> cases[] = {
      {"/to-other-port", 307, ""},
      {"/to-http", 307, ""},
      {"/to-own", 200, R"(got {"note":"text"})"},
  };
  for (const auto& [path, status, body] : cases) {
    HttpRequest request = json_request("POST", running.url("https") + path, nlohmann::json{{"note", "text"}});
    request.redirects = Redirects::SameOrigin;
    auto response = HttpClient({.timeout = 10s}).send(request);
    ASSERT_TRUE(response) << path << ": " << response.error();
    EXPECT_EQ(response->status, status) << path;
    EXPECT_EQ(response->body, body) << path;
  }
  set_test_ca_file({});
  EXPECT_TRUE(elsewhere.requests().empty());
}

// The answers that a window holds beside the one it takes next stay within its bound while a take is
// slow, over HTTP/1.1 and HTTP/2, and every answer still arrives whole and in order.
TEST(HttpClient, TheAnswersWaitingInAWindowHoldAtMostItsBound) {
  // The bound is 1048576 bytes and a body 524288, so two waiting answers fill it.
  constexpr uint64_t kBound = 1 << 20;
  constexpr size_t kBody = 512 << 10;
  FakeWebService service;
  testing::Http2Front front(service.port());
  std::mutex mutex;
  std::condition_variable grew;
  uint64_t peak = 0;
  service.handle_prefix("GET", "/n", [&](const RecordedRequest& request) {
    return FakeResponse{200, std::string(kBody, request.path.back()), "text/plain"};
  });
  set_test_ca_file(testing::test_certificate().cert_pem);
  for (const std::string& base : {service.base_url(), front.url()}) {
    {
      std::lock_guard lock(mutex);
      peak = 0;
    }
    HttpClientOptions options{.timeout = 20s, .max_window_bodies = kBound};
    // Called with the bytes held at the moment; the highest value is kept, and each call wakes the
    // slow take below.
    options.on_window_bodies = [&](uint64_t held) {
      std::lock_guard lock(mutex);
      peak = std::max(peak, held);
      grew.notify_all();
    };
    HttpClient client(options);
    // No handler is registered for /warm; any answer will do, whatever its status.
    ASSERT_TRUE(client.send({"GET", base + "/warm"}));  // over HTTP/2 the window grows
    std::vector<std::string> taken;
    client.send_in_window(
        12, [&](size_t i) -> Result<HttpRequest> { return HttpRequest{"GET", base + "/n" + std::to_string(i % 10)}; },
        [&](size_t i, Result<HttpResponse> answer) {
          if (i == 0) {
            // Slow to take the first answer until the others have filled the window's room.
            std::unique_lock lock(mutex);
            // Waiting releases the mutex, which on_window_bodies needs to report growth. It goes
            // on at 983040 held bytes, 64 KiB short of the bound, or after 20 seconds, so that a
            // window that never fills fails the check below instead of hanging the test.
            grew.wait_for(lock, 20s, [&] { return peak >= kBound - (64 << 10); });
          }
          taken.push_back(answer ? std::to_string(i) + ":" + std::to_string(answer->body.size()) : answer.error());
          return true;
        });
    std::vector<std::string> expected;
    // Entries look like "0:524288". Since `taken` is filled in the order of the calls, comparing
    // the lists checks order, completeness and size together, and a failed request shows its error
    // text.
    for (size_t i = 0; i < 12; ++i) expected.push_back(std::to_string(i) + ":" + std::to_string(kBody));
    EXPECT_EQ(taken, expected) << base;
    std::lock_guard lock(mutex);
    // The lower limit shows that the window really filled, without which the upper one would prove
    // little. The upper limit leaves room for one body beyond the bound: 1048576 + 524288 =
    // 1572864 bytes.
    EXPECT_GE(peak, kBound - (64 << 10)) << base;
    EXPECT_LE(peak, kBound + kBody) << base;
  }
  set_test_ca_file({});
}

}  // namespace
}  // namespace tulvik::net
