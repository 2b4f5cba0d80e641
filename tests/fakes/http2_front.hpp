// Http2Front: a real HTTP/2 front (nghttpx) on 127.0.0.1 with the test certificate, in front of a
// server on 127.0.0.1 that speaks HTTP/1.1, plain or over TLS. It offers "h2" and "http/1.1" by ALPN and
// passes every request on to the server (which sees "Via: 2 nghttpx" on those that came over HTTP/2).
// Started by the constructor, which returns once the front accepts connections; ended by the
// destructor. Throws std::runtime_error when nghttpx is missing or does not start.
#pragma once

#include <string>

#include <sys/types.h>

namespace tulvik::testing {

class Http2Front {
 public:
  // `backend_port`: the server's port; `backend_tls`: whether it speaks TLS (with the test certificate).
  explicit Http2Front(int backend_port, bool backend_tls = false);
  ~Http2Front();
  Http2Front(const Http2Front&) = delete;
  Http2Front& operator=(const Http2Front&) = delete;

  int port() const { return port_; }
  // "https://127.0.0.1:PORT".
  std::string url() const;

 private:
  int port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace tulvik::testing
