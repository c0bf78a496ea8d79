#include "tls.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/ssl/error.hpp>

#include <cerrno>
#include <cstring>
#include <exception>
#include <filesystem>
#include <system_error>

namespace gateway {

namespace ssl = boost::asio::ssl;

namespace {

constexpr std::string_view kCaFileVar = "GATEWAY_UPSTREAM_CA_FILE";

std::string OpenSslReason(unsigned long code) {
  const char* reason = ERR_reason_error_string(code);
  if (reason != nullptr) return reason;
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

// Adds every certificate of the PEM bundle at `path` to the context's trust store.
tessivo::Status TrustBundle(ssl::context& context, const std::string& path) {
  const std::string where = std::string(kCaFileVar) + ": ";
  ERR_clear_error();
  errno = 0;
  struct FreeBio {
    void operator()(BIO* b) const { BIO_free(b); }
  };
  std::unique_ptr<BIO, FreeBio> bio(BIO_new_file(path.c_str(), "r"));
  if (!bio) {
    const int err = errno;
    ERR_clear_error();
    return tessivo::Fail(where + "open " + path + ": " +
                         (err != 0 ? std::strerror(err) : "cannot be read"));
  }
  if (std::error_code dir_ec; std::filesystem::is_directory(path, dir_ec)) {
    return tessivo::Fail(where + path + " is a directory, not a PEM file");
  }
  X509_STORE* store = SSL_CTX_get_cert_store(context.native_handle());
  int count = 0;
  for (;;) {
    X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
    if (cert == nullptr) break;
    const int added = X509_STORE_add_cert(store, cert);
    X509_free(cert);
    if (added != 1) {
      const unsigned long code = ERR_get_error();
      ERR_clear_error();
      return tessivo::Fail(where + path + ": " + OpenSslReason(code));
    }
    ++count;
  }
  // The reading stops at the end of the file ("no start line") or at a block it cannot read.
  const unsigned long last = ERR_peek_last_error();
  ERR_clear_error();
  if (last != 0 &&
      !(ERR_GET_LIB(last) == ERR_LIB_PEM && ERR_GET_REASON(last) == PEM_R_NO_START_LINE)) {
    return tessivo::Fail(where + path + ": malformed certificate: " + OpenSslReason(last));
  }
  if (count == 0) return tessivo::Fail(where + "no certificate in " + path);
  return {};
}

// Where a connection's TlsSessions is kept, in the connection's own data.
int SessionsIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

}  // namespace

// OpenSSL's callback for a session the router handed out: kept by the connection's TlsSessions,
// which then holds the reference (1), or left to OpenSSL (0).
int KeepSession(SSL* ssl, SSL_SESSION* session) {
  auto* sessions = static_cast<TlsSessions*>(SSL_get_ex_data(ssl, SessionsIndex()));
  if (sessions == nullptr) return 0;
  std::lock_guard lock(sessions->mu_);
  if (sessions->latest_ != nullptr) SSL_SESSION_free(sessions->latest_);
  sessions->latest_ = session;
  return 1;
}

TlsSessions::~TlsSessions() {
  if (latest_ != nullptr) SSL_SESSION_free(latest_);
}

void TlsSessions::Attach(SSL* ssl) {
  SSL_set_ex_data(ssl, SessionsIndex(), this);
  std::lock_guard lock(mu_);
  if (latest_ != nullptr) SSL_set_session(ssl, latest_);
}

tessivo::Result<std::shared_ptr<ssl::context>> NewUpstreamTls(std::string_view ca_file) {
  try {
    auto context = std::make_shared<ssl::context>(ssl::context::tls_client);
    SSL_CTX_set_min_proto_version(context->native_handle(), TLS1_2_VERSION);
    // Sessions go to the connection's TlsSessions (OpenSSL keeps none for clients itself).
    SSL_CTX_set_session_cache_mode(context->native_handle(),
                                   SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    SSL_CTX_sess_set_new_cb(context->native_handle(), KeepSession);
    context->set_verify_mode(ssl::verify_peer);
    if (ca_file.empty()) {
      context->set_default_verify_paths();
    } else if (auto st = TrustBundle(*context, std::string(ca_file)); !st) {
      return tessivo::Fail(st.error());
    }
    return context;
  } catch (const std::exception& e) {
    return tessivo::Fail(std::string("tls: ") + e.what());
  }
}

std::string TlsErrorText(const boost::system::error_code& ec) {
  if (ec.category() == boost::asio::error::get_ssl_category()) {
    return OpenSslReason(static_cast<unsigned long>(ec.value()));
  }
  return ec.message();
}

}  // namespace gateway
