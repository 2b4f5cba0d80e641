// The certificates that TLS connections trust, HTTPS and WebSocket alike, parsed once and shared by
// every connection of the process. libcurl would otherwise read and parse the whole CA bundle for each
// new connection, which costs milliseconds of processor time each and serialises connections opened at
// once on OpenSSL's locks. The store is made at the first https request or WebSocket connection.
//
// The store holds the test CA file when one is set (see test_trust.hpp), else what libcurl and OpenSSL
// trust by default:
//   - the CA bundle: the file that SSL_CERT_FILE names, else libcurl's built-in bundle, else OpenSSL's
//     default file. It is read whole, so that a certificate appended to it counts like the others.
//   - the certificate folder: the folders that SSL_CERT_DIR names (separated by ':'), else libcurl's
//     built-in folder, else OpenSSL's default folder. Its certificates are read one at a time as
//     chains need them, found through their subject-hash links (as `openssl rehash`, c_rehash and
//     update-ca-certificates make them); a certificate in a folder without such a link is not found,
//     as it is not by libcurl, curl and OpenSSL.
// A file or folder that is missing or cannot be read adds nothing, as with OpenSSL's default paths. The
// store is read again when one of them changes.
#pragma once

#include <openssl/x509_vfy.h>

#include <memory>

namespace tulvik::net {

struct TrustStoreFree {
  void operator()(X509_STORE* store) const { X509_STORE_free(store); }
};
using TrustStoreRef = std::unique_ptr<X509_STORE, TrustStoreFree>;

// A reference to the shared store, or null when none of its files and folders could be read: the caller
// then leaves the connection to the TLS library's own loading, which reports the failure in its own
// words.
TrustStoreRef shared_trust_store();

}  // namespace tulvik::net
