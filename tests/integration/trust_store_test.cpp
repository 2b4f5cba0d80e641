#include "net/trust_store.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "fakes/fake_realtime.hpp"
#include "fakes/server_thread.hpp"
#include "fakes/test_certificate.hpp"
#include "net/http_client.hpp"
#include "net/websocket.hpp"
#include "support/file_helpers.hpp"
#include "support/temp_dir.hpp"

namespace tulvik::net {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The outcome of `check` run in a child process whose environment has SSL_CERT_FILE `file` and
// SSL_CERT_DIR `folder`, so that this process keeps its own environment and trust store.
int in_child(const fs::path& file, const fs::path& folder, const std::function<int()>& check) {
  pid_t child = fork();
  if (child == 0) {
    setenv("SSL_CERT_FILE", file.c_str(), 1);
    setenv("SSL_CERT_DIR", folder.c_str(), 1);
    _exit(check());
  }
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// HTTPS requests and WebSocket connections trust the same certificates: the bundle file and the
// folder that SSL_CERT_FILE and SSL_CERT_DIR name, a certificate appended to a bundle as well as one
// found in a folder through its hash link. A folder without hash links adds nothing, as for curl.
TEST(TrustStore, HttpsAndWebSocketTrustTheBundleAndTheFolderOfTheEnvironment) {
  const testing::TestCertificate& certificate = testing::test_certificate();
  httplib::SSLServer https(certificate.cert_pem.c_str(), certificate.key_pem.c_str());
  https.Get("/", [](const httplib::Request&, httplib::Response& r) { r.set_content("secure", "text/plain"); });
  testing::ServerThread running(https);
  testing::FakeRealtime realtime("key");

  testing::TempDir dir;
  fs::path bundle = dir / "bundle.pem";
  fs::path plain_bundle = dir / "plain-bundle.pem";
  fs::copy_file("/etc/ssl/certs/ca-certificates.crt", plain_bundle);
  testing::write_text(bundle, testing::read_text(plain_bundle) + testing::read_text(certificate.cert_pem));
  fs::path empty = dir / "empty";
  fs::path hashed = dir / "hashed";
  fs::path unhashed = dir / "unhashed";
  for (const fs::path& folder : {empty, hashed, unhashed}) fs::create_directory(folder);
  fs::copy_file(certificate.cert_pem, hashed / "test.pem");
  fs::copy_file(certificate.cert_pem, unhashed / "test.pem");
  ASSERT_EQ(std::system(fmt::format("openssl rehash '{}'", hashed.string()).c_str()), 0);

  // 1 when the HTTPS request went through, 2 when the WebSocket opened.
  auto both_paths = [&] {
    auto response = HttpClient({.timeout = 10s}).send({"GET", running.url("https") + "/"});
    auto socket = ws_connect(fmt::format("wss://127.0.0.1:{}/realtime/v1/websocket?apikey=key", realtime.port()));
    return (response && response->body == "secure" ? 1 : 0) | (socket ? 2 : 0);
  };
  const std::tuple<const char*, fs::path, fs::path, int> cases[] = {
      {"appended to the bundle", bundle, empty, 3},
      {"in the folder with its hash link", plain_bundle, hashed, 3},
      {"in the folder without a hash link", plain_bundle, unhashed, 0},
      {"in neither", plain_bundle, empty, 0},
  };
  for (const auto& [name, file, folder, outcome] : cases) {
    EXPECT_EQ(in_child(file, folder, both_paths), outcome) << name;
  }
}

}  // namespace
}  // namespace tulvik::net
