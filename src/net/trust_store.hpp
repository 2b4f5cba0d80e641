// The certificates that HTTPS connections trust, parsed once and shared by every connection of the
// process. libcurl would otherwise read and parse the whole CA bundle for each new connection, which
// costs milliseconds of processor time each and serialises connections opened at once on OpenSSL's
// locks.
//
// The store holds the test CA file when one is set (see test_trust.hpp), else the system's
// certificates: the certificate folder that libcurl names, whose files are read one at a time as chains
// need them, or the CA bundle when there is no such folder. (The folder holds the bundle's
// certificates hashed by subject; parsing the whole bundle costs tens of milliseconds of processor
// time, which a program in the tray would spend on its first request.) It is read again when its file
// or folder changes.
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
