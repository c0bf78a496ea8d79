/*
 * Encrypts and decrypts secrets with one key held in a Sealer. NewSealer hashes the key encryption
 * key and tries the cipher once; Seal and Open then only read key_ and create a cipher context for
 * each call, so calls share no changing state. Seal writes nonce, ciphertext and tag into one
 * buffer, and Open finds the parts again from the total length alone, so sizes and order must
 * agree in both.
 */
#include "sealer.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <memory>

namespace tessivo::auth {
namespace {

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// Takes the oldest entry of this thread's OpenSSL error queue and drops the rest, so that a later
// failure isn't reported with a stale cause.
std::string OpenSSLError(std::string_view what) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(what);
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return std::string(what) + ": " + buf;
}

const Error kAuthFailed("cipher: message authentication failed");

// Fetched once: looking the algorithm up on every call takes a lock shared by all threads.
const EVP_CIPHER* AES256GCM() {
  static EVP_CIPHER* const cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  return cipher;
}

}  // namespace

Result<Sealer> NewSealer(std::string_view kek) {
  if (kek.empty()) return Fail("auth: a key encryption key is required to store secrets");
  Sealer s;
  // SHA-256 yields exactly the 32 bytes AES-256 needs, whatever the length of the KEK.
  SHA256(reinterpret_cast<const unsigned char*>(kek.data()), kek.size(), s.key_.data());
  // Check once that this OpenSSL offers the cipher, so that a failure shows at start-up.
  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  if (!ctx || AES256GCM() == nullptr ||
      EVP_EncryptInit_ex(ctx.get(), AES256GCM(), nullptr, s.key_.data(), nullptr) != 1) {
    return Fail(Error::Wrap("auth: new cipher", Error(OpenSSLError("aes-256-gcm unavailable"))));
  }
  return s;
}

Result<std::string> Sealer::Open(std::string_view sealed) const {
  if (sealed.size() < kNonceSize) return Fail("auth: sealed secret is too short");
  auto fail = [] { return Fail(Error::Wrap("auth: open secret", kAuthFailed)); };
  // From 12 to 27 bytes there is room for the nonce but not for the tag as well, and the value
  // fails like one that doesn't authenticate.
  if (sealed.size() < kNonceSize + kTagSize) return fail();
  const auto* bytes = reinterpret_cast<const unsigned char*>(sealed.data());
  // May be zero, as an empty secret seals to 28 bytes; a 34-byte value leaves 6.
  const size_t n = sealed.size() - kNonceSize - kTagSize;
  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  std::string plain(n, '\0');
  int len = 0;
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), AES256GCM(), nullptr, key_.data(), bytes) != 1 ||
      EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &len,
                        bytes + kNonceSize, static_cast<int>(n)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize,
                          const_cast<unsigned char*>(bytes + kNonceSize + n)) != 1) {
    ERR_clear_error();
    return fail();
  }
  int final_len = 0;
  // The tag is compared here, so it has to be set before. Until this succeeds plain holds
  // unauthenticated bytes and must not be returned.
  if (EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + len,
                          &final_len) != 1) {
    ERR_clear_error();
    return fail();
  }
  return plain;
}

Result<std::string> Sealer::Seal(std::string_view secret) const {
  std::string out(kNonceSize + secret.size() + kTagSize, '\0');
  auto* bytes = reinterpret_cast<unsigned char*>(out.data());
  // Drawn afresh for each call, since repeating a nonce under the same key breaks GCM.
  if (RAND_bytes(bytes, kNonceSize) != 1) return Fail(OpenSSLError("auth: random nonce"));
  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int len = 0, final_len = 0;
  // GCM adds no padding, so the ciphertext is as long as the secret and the tag follows it
  // directly. The tag can be fetched only once EVP_EncryptFinal_ex has run.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), AES256GCM(), nullptr, key_.data(), bytes) != 1 ||
      EVP_EncryptUpdate(ctx.get(), bytes + kNonceSize, &len,
                        reinterpret_cast<const unsigned char*>(secret.data()),
                        static_cast<int>(secret.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), bytes + kNonceSize + len, &final_len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize,
                          bytes + kNonceSize + secret.size()) != 1) {
    return Fail(OpenSSLError("auth: seal secret"));
  }
  return out;
}

}  // namespace tessivo::auth
