// The certificates that HTTPS connections trust, parsed once and shared by every connection of the
// process. libcurl would otherwise read and parse the whole CA bundle for each new connection, which
// costs milliseconds of processor time each and serialises connections opened at once on OpenSSL's
// locks.
//
// The store holds the test CA file when one is set (see test_trust.hpp), else the system's CA bundle
// and certificate folder as libcurl names them. It is read again when its file changes.
#pragma once

#include <openssl/x509_vfy.h>

#include <memory>

namespace tulvik::net {

struct TrustStoreFree {
  void operator()(X509_STORE* store) const { X509_STORE_free(store); }
};
using TrustStoreRef = std::unique_ptr<X509_STORE, TrustStoreFree>;

// A reference to the shared store, or null when its file cannot be read: the caller then leaves the
// connection to libcurl's own loading, which reports the failure in its own words.
TrustStoreRef shared_trust_store();

}  // namespace tulvik::net
