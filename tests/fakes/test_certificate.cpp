/*
 * Makes one self-signed certificate and key with the openssl command on first use and hands the
 * same pair to later callers in the process.
 */
#include "fakes/test_certificate.hpp"

#include <cstdlib>
#include <stdexcept>
#include <string>

#include "support/temp_dir.hpp"

namespace tulvik::testing {

const TestCertificate& test_certificate() {
  // Declared before the certificate, whose initializer writes into this directory.
  static const TempDir dir;
  static const TestCertificate certificate = [] {
    TestCertificate made{dir / "cert.pem", dir / "key.pem"};
    std::string command =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
        "-subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout '" +
        made.key_pem.string() + "' -out '" + made.cert_pem.string() + "' 2>/dev/null";
    // A throw leaves the static uninitialized, so the next call runs the command again.
    if (std::system(command.c_str()) != 0) throw std::runtime_error("openssl req failed");
    return made;
  }();
  return certificate;
}

}  // namespace tulvik::testing
