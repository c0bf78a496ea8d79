// The TLS client settings for an https router: whom to trust, and how TLS failures read.
#pragma once

#include <boost/asio/ssl/context.hpp>
#include <boost/system/error_code.hpp>

#include <memory>
#include <string>
#include <string_view>

#include "tessivo/error.hpp"

namespace gateway {

// The one TLS context of the process's connections to the router, made at start-up: TLS 1.2 or
// later, the peer's certificate verified. It trusts the certificates of the PEM bundle
// `ca_file` (GATEWAY_UPSTREAM_CA_FILE) and nothing else, or, when `ca_file` is empty, the
// system's trust store (OpenSSL's default paths). Fails when the bundle cannot be read or holds
// no certificate. Shared read-only by every event loop afterwards. Reads the file (blocks).
tessivo::Result<std::shared_ptr<boost::asio::ssl::context>> NewUpstreamTls(
    std::string_view ca_file);

// A TLS error as a record's text: OpenSSL's reason ("wrong version number") rather than its
// packed code.
std::string TlsErrorText(const boost::system::error_code& ec);

}  // namespace gateway
