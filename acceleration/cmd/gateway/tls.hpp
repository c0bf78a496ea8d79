// The TLS client settings for an https router: whom to trust, and how TLS failures read.
#pragma once

#include <openssl/ssl.h>

#include <boost/asio/ssl/context.hpp>
#include <boost/system/error_code.hpp>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "tessivo/error.hpp"

namespace gateway {

// The one TLS context of the process's connections to the router, made at start-up: TLS 1.2 or
// later, the peer's certificate verified. It trusts the certificates of the PEM bundle
// `ca_file` (GATEWAY_UPSTREAM_CA_FILE) and nothing else, or, when `ca_file` is empty, the
// system's trust store (OpenSSL's default paths). Fails when the bundle cannot be read or holds
// no certificate. Its connections hand the sessions the router gives them to their TlsSessions.
// Shared read-only by every event loop afterwards. Reads the file (blocks).
tessivo::Result<std::shared_ptr<boost::asio::ssl::context>> NewUpstreamTls(
    std::string_view ca_file);

// The session of the latest handshake with the router, which the next new connection offers so
// that it resumes rather than shakes hands in full (a ticket of TLS 1.3, or a session of 1.2).
// Shared by every event loop: its mutex is taken when a connection is made and when the router
// hands out a session, never for a request on a kept-alive connection. Owns the one reference
// it keeps; lives as long as the longest-lived connection that refers to it (the Transport that
// owns it outlives every router connection).
class TlsSessions {
 public:
  TlsSessions() = default;
  ~TlsSessions();
  TlsSessions(const TlsSessions&) = delete;
  TlsSessions& operator=(const TlsSessions&) = delete;

  // Before the handshake of a new connection: the sessions it is given are kept here, and it
  // offers the latest one kept, if any.
  void Attach(SSL* ssl);

 private:
  friend int KeepSession(SSL* ssl, SSL_SESSION* session);
  std::mutex mu_;
  SSL_SESSION* latest_ = nullptr;  // guarded by mu_; one reference held
};

// A TLS error as a record's text: OpenSSL's reason ("wrong version number") rather than its
// packed code.
std::string TlsErrorText(const boost::system::error_code& ec);

}  // namespace gateway
