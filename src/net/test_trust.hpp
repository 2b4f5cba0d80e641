// Tests only: the CA certificate that the network clients (HTTP and WebSocket) trust in place of the
// system's store, so that tests can talk TLS to local servers with a certificate of their own.
#pragma once

#include <filesystem>

namespace tulvik::net {

// Trusts the certificates in `ca_file` (PEM) instead of the system's for every later connection. An
// empty path restores the system's.
void set_test_ca_file(std::filesystem::path ca_file);

// The file set by `set_test_ca_file`, or an empty path.
std::filesystem::path test_ca_file();

}  // namespace tulvik::net
