/*
 * Connects to a fake realtime server over TLS and drives the two halves that ws_connect gives: a
 * reader and a shared writer. The trusted test certificate is global state, set before each test
 * and cleared after it, and the refusal test clears it early. Tests send through the writer and
 * then read a reply or look at what the server recorded. Where no reply shows that a frame has
 * arrived, they poll the server with wait_until, since send_text can return before the server has
 * the frame.
 */
#include "net/websocket.hpp"

#include <gtest/gtest.h>

#include <map>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "fakes/fake_realtime.hpp"
#include "fakes/test_certificate.hpp"
#include "net/test_trust.hpp"
#include "support/wait_until.hpp"

namespace tulvik::net {
namespace {

using nlohmann::json;
using testing::FakeRealtime;
using testing::wait_until;

class WebSocketClient : public ::testing::Test {
 protected:
  void SetUp() override { set_test_ca_file(testing::test_certificate().cert_pem); }
  // Runs even when an assertion ended the test early, so the setting does not leak into the next
  // one.
  void TearDown() override { set_test_ca_file({}); }

  // The default key is the one the server is built with below. Another one, such as "wrong", makes
  // it refuse the upgrade with 401.
  std::string url(std::string_view host, std::string_view key = "key") const {
    return fmt::format("wss://{}:{}/realtime/v1/websocket?apikey={}&vsn=1.0.0", host, server.port(), key);
  }

  FakeRealtime server{"key"};
};

TEST_F(WebSocketClient, ExchangesTextMessagesOverTls) {
  auto connection = ws_connect(url("127.0.0.1"));
  ASSERT_TRUE(connection) << connection.error();
  ASSERT_TRUE(connection->writer->send_text(R"({"event":"phx_join","ref":"1","topic":"t"})"));

  auto reply = connection->reader.read();
  ASSERT_TRUE(reply) << reply.error();
  ASSERT_TRUE(reply->has_value());
  EXPECT_EQ((*reply)->kind, WsMessage::Kind::Text);
  EXPECT_EQ(json::parse((*reply)->data)["event"], "phx_reply");

  ASSERT_EQ(server.frames().size(), 1u);
  EXPECT_EQ(server.frames()[0].topic(), "t");
  EXPECT_EQ(server.upgrade_targets(),
            std::vector<std::string>{"/realtime/v1/websocket?apikey=key&vsn=1.0.0"});
  EXPECT_TRUE(server.server_names().empty()) << "no server name is sent for an address";
}

TEST_F(WebSocketClient, RefusesCertificatesItDoesNotTrust) {
  // Undoes the setting from SetUp, so nothing vouches for the server's certificate any more.
  set_test_ca_file({});
  auto connection = ws_connect(url("127.0.0.1"));
  ASSERT_FALSE(connection);
  EXPECT_NE(connection.error().find("certificate verify failed"), std::string::npos) << connection.error();
}

TEST_F(WebSocketClient, SendsTheHostNameAndChecksItAgainstTheCertificate) {
  // The certificate names 127.0.0.1 only; "localhost" reaches the same server but must not match.
  auto connection = ws_connect(url("localhost"));
  ASSERT_FALSE(connection);
  EXPECT_NE(connection.error().find("certificate verify failed"), std::string::npos) << connection.error();
  // The name goes out in the first message of the handshake, before the certificate comes back, so
  // the server has it even though the connection fails.
  EXPECT_EQ(server.server_names(), std::vector<std::string>{"localhost"});
}

TEST_F(WebSocketClient, ReportsFailuresToOpen) {
  struct Case {
    std::string url;
    std::string error_part;
  };
  // The first three fail on the URL itself. The last two get through the TLS handshake and fail on
  // the server's HTTP answer, whose status must appear in the error.
  const Case cases[] = {
      {"https://127.0.0.1/", "scheme"},
      {"wss://127.0.0.1:notaport/", "port"},
      {"wss://:443/", "host"},
      {fmt::format("wss://127.0.0.1:{}/elsewhere", server.port()), "404"},
      {url("127.0.0.1", "wrong"), "401"},
  };
  for (const Case& c : cases) {
    auto connection = ws_connect(c.url);
    ASSERT_FALSE(connection) << c.url;
    EXPECT_NE(connection.error().find(c.error_part), std::string::npos)
        << c.url << ": " << connection.error();
  }
}

TEST_F(WebSocketClient, ConcurrentSendersNeverMixFramesAndKeepTheirOwnOrder) {
  auto connection = ws_connect(url("127.0.0.1"));
  ASSERT_TRUE(connection) << connection.error();
  constexpr int kSenders = 8;
  constexpr int kFramesEach = 40;
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s) {
    // The sender number is copied because the loop goes on changing it, and the writer is copied
    // so that the threads share one writer through its pointer.
    senders.emplace_back([&, s, writer = connection->writer] {
      for (int i = 0; i < kFramesEach; ++i) {
        // 20000 bytes exceed the 16384 that a TLS record can hold, so a frame spans several
        // records and mixed writes would show. The filler names its sender: 'a' for 0 up to 'h'
        // for 7.
        json frame = {{"event", "x"}, {"sender", s}, {"seq", i}, {"fill", std::string(20000, 'a' + s)}};
        ASSERT_TRUE(writer->send_text(frame.dump()));
      }
    });
  }
  for (auto& t : senders) t.join();
  // 8 senders with 40 frames make 320.
  ASSERT_TRUE(wait_until([&] { return server.frames().size() == kSenders * kFramesEach; }));

  // A sender's expected number starts at 0 on first use and grows by one per frame. Frames of
  // different senders may come in any order among each other.
  std::map<int, int> next_seq;
  for (const auto& frame : server.frames()) {
    ASSERT_TRUE(frame.json.is_object()) << "a frame arrived torn";
    int sender = frame.json["sender"];
    EXPECT_EQ(frame.json["fill"], std::string(20000, static_cast<char>('a' + sender)));
    EXPECT_EQ(frame.json["seq"], next_seq[sender]++);
  }
}

TEST_F(WebSocketClient, ReadsAndWritesIndependently) {
  auto listener = ws_connect(url("127.0.0.1"));
  auto talker = ws_connect(url("127.0.0.1"));
  ASSERT_TRUE(listener && talker);
  ASSERT_TRUE(listener->writer->send_text(R"({"event":"phx_join","ref":"j","topic":"room"})"));
  // Has to be read here, or the thread below would get it in place of the broadcast.
  ASSERT_TRUE(listener->reader.read());  // the join reply

  // The listener blocks in a read on one thread while it keeps writing on another.
  std::thread reader([&] {
    auto message = listener->reader.read();
    ASSERT_TRUE(message && message->has_value());
    EXPECT_EQ(json::parse((*message)->data)["payload"], "hello");
  });
  // Nothing may come back for this frame, as the first message the reader gets must be the "hello"
  // of the other connection.
  ASSERT_TRUE(listener->writer->send_text(R"({"event":"noise","topic":"room"})"));
  ASSERT_TRUE(talker->writer->send_text(R"({"event":"broadcast","payload":"hello","topic":"room"})"));
  reader.join();
}

TEST_F(WebSocketClient, ServerCloseIsReportedAsACloseMessage) {
  auto connection = ws_connect(url("127.0.0.1"));
  ASSERT_TRUE(connection);
  // The client can be done connecting before the server counts the connection, and closing too
  // early would miss it.
  ASSERT_TRUE(wait_until([&] { return server.connections_open() == 1; }));
  server.close_connections();
  auto message = connection->reader.read();
  ASSERT_TRUE(message) << message.error();
  ASSERT_TRUE(message->has_value());
  EXPECT_EQ((*message)->kind, WsMessage::Kind::Close);
  // Once the close has been read, the writer refuses to send.
  EXPECT_FALSE(connection->writer->send_text("{}"));
}

TEST_F(WebSocketClient, ConnectionStaysOpenWhileEitherHalfIsHeld) {
  auto connection = ws_connect(url("127.0.0.1"));
  ASSERT_TRUE(connection);
  // Copied before the move below, which takes both halves out of the connection and drops them at
  // the closing brace. This pointer then holds the connection open alone.
  std::shared_ptr<WsWriter> writer = connection->writer;
  { WsHalves dropped = std::move(*connection); }
  ASSERT_TRUE(writer->send_text(R"({"event":"still-here"})"));
  ASSERT_TRUE(wait_until([&] { return server.frames().size() == 1; }));
  EXPECT_EQ(server.connections_open(), 1);
  // Lets go of the last half, which must close the connection.
  writer.reset();
  EXPECT_TRUE(wait_until([&] { return server.connections_open() == 0; }));
}

}  // namespace
}  // namespace tulvik::net
