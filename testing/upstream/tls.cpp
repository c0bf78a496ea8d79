// TLS connections of the stand-in upstream: the handshake, what the answers tell about the
// connection, and close_notify at the end.
#include <atomic>

#include <boost/beast/websocket/ssl.hpp>

#include "testing/upstream/session.hpp"

namespace tessivo::test::upstream {

asio::awaitable<void> CloseStream(TlsStream& stream) {
  if (stream.native_handle() == nullptr) co_return;  // handed over (to a WebSocket)
  // Marking the client's close_notify as already received lets the shutdown below finish once ours
  // is sent.
  SSL_set_shutdown(stream.native_handle(), SSL_RECEIVED_SHUTDOWN);
  // The error comes back in the tuple and is dropped, so the close below runs even if the client
  // is gone.
  co_await stream.async_shutdown(kUseTuple);
  beast::error_code ignored;
  stream.next_layer().close(ignored);
}

namespace {
// Counts completed handshakes only, from 1; atomic because connections run on separate strands.
std::atomic<std::uint64_t> g_tls_connections{0};
}  // namespace

asio::awaitable<void> ServeTls(tcp::socket socket, asio::ssl::context& context) {
  TlsStream stream{std::move(socket), context};
  auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, kUseTuple);
  if (ec) {
    // Null for errors outside OpenSSL's category or codes without a reason string; the log then
    // uses the error's own message.
    const char* reason = ec.category() == asio::error::get_ssl_category()
                             ? ERR_reason_error_string(static_cast<unsigned long>(ec.value()))
                             : nullptr;
    if (g_verbose) {
      std::fprintf(stderr, "tls handshake failed: %s\n", reason ? reason : ec.message().c_str());
    }
    co_return;
  }
  const char* sni = SSL_get_servername(stream.native_handle(), TLSEXT_NAMETYPE_host_name);
  TlsInfo info{std::to_string(++g_tls_connections), sni ? sni : "", "",
               SSL_session_reused(stream.native_handle()) == 1};
  // get1 hands over a reference, which X509_free below must release.
  if (X509* peer = SSL_get1_peer_certificate(stream.native_handle())) {
    // Zero-filled, so a certificate without a common name yields an empty client, and Tag leaves
    // out X-Tls-Client.
    char name[256] = {};
    X509_NAME_get_text_by_NID(X509_get_subject_name(peer), NID_commonName, name, sizeof name);
    info.client = name;
    X509_free(peer);
  }
  co_await Serve(std::move(stream), std::move(info));
}

}  // namespace tessivo::test::upstream
