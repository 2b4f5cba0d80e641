// What a child inherits of this process: its three standard streams and nothing else, while this
// process holds network connections (a kept-alive HTTPS connection of a client's pool and a WebSocket).
#include <gtest/gtest.h>
#include <httplib.h>

#include "fakes/fake_realtime.hpp"
#include "fakes/server_thread.hpp"
#include "fakes/test_certificate.hpp"
#include "net/http_client.hpp"
#include "net/test_trust.hpp"
#include "net/websocket.hpp"
#include "platform/process.hpp"

namespace tulvik {
namespace {

TEST(ChildDescriptors, AChildGetsOnlyTheStandardStreamsWhileConnectionsAreOpen) {
  const testing::TestCertificate& certificate = testing::test_certificate();
  httplib::SSLServer server(certificate.cert_pem.c_str(), certificate.key_pem.c_str());
  server.set_keep_alive_max_count(100);
  server.Get("/", [](const httplib::Request&, httplib::Response& r) { r.set_content("kept", "text/plain"); });
  testing::ServerThread running(server);
  testing::FakeRealtime realtime("key");
  net::set_test_ca_file(certificate.cert_pem);
  net::HttpClient client;
  auto response = client.send({"GET", running.url("https") + "/"});
  auto socket = net::ws_connect("wss://127.0.0.1:" + std::to_string(realtime.port()) +
                                "/realtime/v1/websocket?apikey=key&vsn=1.0.0");
  net::set_test_ca_file({});
  ASSERT_TRUE(response) << response.error();
  ASSERT_TRUE(socket) << socket.error();

  // ls opens one descriptor of its own, for the folder it lists: the lowest free one, 3, when the
  // child holds nothing beyond its standard streams.
  platform::Command list{.program = "ls", .args = {"/proc/self/fd"}, .stdout_mode = platform::OutputMode::Pipe};
  for (platform::InputMode input : {platform::InputMode::Null, platform::InputMode::ClosedPipe}) {
    list.stdin_mode = input;
    auto child = platform::Child::start(list);
    ASSERT_TRUE(child) << child.error();
    auto output = (*child)->wait_with_output();
    ASSERT_TRUE(output) << output.error();
    EXPECT_EQ(output->stdout_bytes, "0\n1\n2\n3\n");
  }
}

}  // namespace
}  // namespace tulvik
