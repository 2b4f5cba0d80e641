#include "fakes/http2_front.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <vector>

#include "fakes/loopback.hpp"
#include "fakes/test_certificate.hpp"

extern char** environ;

namespace tulvik::testing {

Http2Front::Http2Front(int backend_port, bool backend_tls) : port_(free_port()) {
  const TestCertificate& certificate = test_certificate();
  std::vector<std::string> args = {
      "nghttpx",
      "--conf=/dev/null",
      "--single-process",
      "--no-ocsp",
      "--log-level=ERROR",
      "--errorlog-file=/dev/stderr",
      "--frontend=127.0.0.1," + std::to_string(port_),
      "--backend=127.0.0.1," + std::to_string(backend_port) + ";;" + (backend_tls ? "tls" : "no-tls"),
      // The fakes' certificate names the address 127.0.0.1 only, which nghttpx does not match.
      "--insecure",
      // Idle connections to the server end before the fakes end them (after 1 s), so that no request
      // is sent on a connection that the server is closing.
      "--backend-keep-alive-timeout=500ms",
      certificate.key_pem.string(),
      certificate.cert_pem.string(),
  };
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  if (posix_spawnp(&pid_, "nghttpx", nullptr, nullptr, argv.data(), environ) != 0) {
    pid_ = -1;
    throw std::runtime_error("cannot start nghttpx (Debian package nghttp2-proxy)");
  }
  if (!wait_for_listener(port_)) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    throw std::runtime_error("nghttpx did not start");
  }
}

Http2Front::~Http2Front() {
  kill(pid_, SIGTERM);
  waitpid(pid_, nullptr, 0);
}

std::string Http2Front::url() const { return "https://127.0.0.1:" + std::to_string(port_); }

}  // namespace tulvik::testing
