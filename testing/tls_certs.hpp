// Certificates made in-process for tests: an authority, server and client certificates it signs,
// written out as PEM files.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

namespace tessivo::test {

struct FreeKey {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct FreeCert {
  void operator()(X509* c) const { X509_free(c); }
};

// A key and the certificate for it.
struct Issued {
  std::unique_ptr<EVP_PKEY, FreeKey> key;
  std::unique_ptr<X509, FreeCert> cert;
};

// A P-256 key and a certificate for it, valid from an hour ago for a day: an authority's
// (self-signed) when `issuer` is null, otherwise a server's for the names `sans` (as in
// "DNS:localhost,IP:127.0.0.1"), signed by `issuer`. Throws std::runtime_error when OpenSSL
// refuses a step.
Issued Issue(const char* common_name, const Issued* issuer, const char* sans = nullptr);

// A client's certificate (for TLS client authentication) with this common name, signed by
// `issuer`.
Issued IssueClient(const char* common_name, const Issued& issuer);

// Writes the certificate, or the key, as PEM to `path`; throws std::runtime_error on failure.
void WritePem(const std::string& path, const Issued& issued, bool key);

// Writes the key as PEM to `path`, encrypted (AES-256-CBC) with `passphrase`; throws
// std::runtime_error on failure.
void WriteEncryptedKey(const std::string& path, const Issued& issued,
                       const std::string& passphrase);

// Writes the certificate into the directory `dir` under its subject hash ("HHHHHHHH.0"), the
// form a CA directory takes; throws std::runtime_error on failure.
void WriteHashed(const std::string& dir, const Issued& issued);

}  // namespace tessivo::test
