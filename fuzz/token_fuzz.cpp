// Token verification on any text, and the round trip: what we sign over claims from the input
// must never fail on its signature or its header.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tessivo/crypto.hpp"

using namespace tessivo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  constexpr double kNow = 1.7e9;

  // The input as a token under a fixed secret.
  (void)VerifyHS256(text, "fuzz-secret", kNow);

  // The input as "claims NUL secret": a token of ours always gets past the signature check.
  const size_t nul = text.find('\0');
  const std::string_view claims = text.substr(0, nul);
  const std::string_view secret = nul == std::string_view::npos ? "" : text.substr(nul + 1);
  const std::string token = SignHS256(claims, secret);
  const Status st = VerifyHS256(token, secret, kNow);
  if (!st) {
    const std::string& why = st.error().Message();
    if (why == "token: signature is invalid" || why == "token: malformed header" ||
        why == "token: signing method is not HS256" || why == "token: not three segments") {
      std::abort();
    }
  }
  return 0;
}
