/*
 * Makes X.509 certificates with fresh P-256 keys, valid for a day, and writes them as PEM files.
 * Issue and IssueClient choose a kind and leave the building and signing to Make; the Write
 * functions take the resulting certificate or key to disk. Failures to create a key, add an
 * extension, sign or open a file are thrown as std::runtime_error.
 */
#include "testing/tls_certs.hpp"

#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <stdexcept>

namespace tessivo::test {
namespace {

// Parses value in OpenSSL's configuration syntax, where "critical," marks the extension critical.
// The value "hash" is computed from the subject's public key, so the key must be set on cert
// before this runs. X509_add_ext stores a copy, which is why ext is freed here.
void AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) throw std::runtime_error(std::string("certificate extension ") + value);
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

enum class Kind { kAuthority, kServer, kClient };

Issued Make(const char* common_name, const Issued* issuer, Kind kind, const char* sans) {
  static long serial = 1;
  Issued out;
  out.key.reset(EVP_EC_gen("P-256"));
  out.cert.reset(X509_new());
  if (!out.key || !out.cert) throw std::runtime_error("cannot make a key or a certificate");
  X509* cert = out.cert.get();
  // The field counts from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial++);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
  X509_set_pubkey(cert, out.key.get());
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  // Without an issuer the certificate names itself as issuer, so its subject must be filled in
  // before the name is copied from signer.
  X509* signer = issuer ? issuer->cert.get() : cert;
  X509_set_issuer_name(cert, X509_get_subject_name(signer));
  switch (kind) {
    case Kind::kAuthority:
      AddExtension(cert, signer, NID_basic_constraints, "critical,CA:TRUE");
      AddExtension(cert, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
      AddExtension(cert, signer, NID_subject_key_identifier, "hash");
      break;
    case Kind::kServer:
      AddExtension(cert, signer, NID_basic_constraints, "critical,CA:FALSE");
      AddExtension(cert, signer, NID_ext_key_usage, "serverAuth");
      AddExtension(cert, signer, NID_subject_alt_name, sans);
      break;
    case Kind::kClient:
      AddExtension(cert, signer, NID_basic_constraints, "critical,CA:FALSE");
      AddExtension(cert, signer, NID_ext_key_usage, "clientAuth");
      break;
  }
  // Comes last because the signature covers all the fields and extensions set above.
  if (X509_sign(cert, issuer ? issuer->key.get() : out.key.get(), EVP_sha256()) == 0) {
    throw std::runtime_error("cannot sign a certificate");
  }
  return out;
}

}  // namespace

// A null issuer makes a self-signed authority and leaves sans unused; otherwise sans becomes the
// server's subject alternative name, in OpenSSL's syntax.
Issued Issue(const char* common_name, const Issued* issuer, const char* sans) {
  return Make(common_name, issuer, issuer ? Kind::kServer : Kind::kAuthority, sans);
}

Issued IssueClient(const char* common_name, const Issued& issuer) {
  return Make(common_name, &issuer, Kind::kClient, nullptr);
}

void WritePem(const std::string& path, const Issued& issued, bool key) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) throw std::runtime_error("cannot write " + path);
  const int ok =
      key ? PEM_write_PrivateKey(f, issued.key.get(), nullptr, nullptr, 0, nullptr, nullptr)
          : PEM_write_X509(f, issued.cert.get());
  // Closed before the result is checked, so that the throw does not leak the handle.
  std::fclose(f);
  if (ok != 1) throw std::runtime_error("cannot write " + path);
}

void WriteEncryptedKey(const std::string& path, const Issued& issued,
                       const std::string& passphrase) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) throw std::runtime_error("cannot write " + path);
  const int ok = PEM_write_PrivateKey(f, issued.key.get(), EVP_aes_256_cbc(),
                                      reinterpret_cast<const unsigned char*>(passphrase.data()),
                                      static_cast<int>(passphrase.size()), nullptr, nullptr);
  std::fclose(f);
  if (ok != 1) throw std::runtime_error("cannot write " + path);
}

void WriteHashed(const std::string& dir, const Issued& issued) {
  char name[16];
  // OpenSSL finds authorities in a directory by this name: eight hex digits of the subject name's
  // hash, a dot and a counter. The counter is fixed at 0, so a second certificate with the same
  // subject replaces the first.
  std::snprintf(name, sizeof name, "%08lx.0", X509_subject_name_hash(issued.cert.get()));
  WritePem(dir + "/" + name, issued, false);
}

}  // namespace tessivo::test
