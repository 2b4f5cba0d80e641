// A TLS certificate for the fakes that serve TLS on 127.0.0.1: self-signed, valid for the address
// 127.0.0.1 only (no host name), made with the openssl program once per test process. Clients under
// test are told to trust `cert_pem` through their test-only setting.
#pragma once

#include <filesystem>

namespace tulvik::testing {

struct TestCertificate {
  std::filesystem::path cert_pem;
  std::filesystem::path key_pem;
};

const TestCertificate& test_certificate();

}  // namespace tulvik::testing
