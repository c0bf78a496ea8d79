// Sealed secrets: AES-256-GCM under the SHA-256 of the key-encryption key, laid out as
// nonce (12 bytes) || ciphertext || tag (16 bytes), with no additional data.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "tessivo/error.hpp"

namespace tessivo::auth {

class Sealer {
 public:
  static constexpr size_t kNonceSize = 12;
  static constexpr size_t kTagSize = 16;

  // Opens a sealed secret; fails when it is too short or does not authenticate.
  Result<std::string> Open(std::string_view sealed) const;

  // Seals a secret under a fresh random nonce.
  Result<std::string> Seal(std::string_view secret) const;

 private:
  friend Result<Sealer> NewSealer(std::string_view kek);
  std::array<unsigned char, 32> key_{};
};

// Derives the cipher key from the exact bytes of `kek`; fails when it is empty.
Result<Sealer> NewSealer(std::string_view kek);

}  // namespace tessivo::auth
