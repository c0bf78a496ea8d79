// Resolves a local backend and prints the headers its requests carry, a configuration request
// as the router API would receive it, and the library's version against the headers'.
#include <cstdio>

#include "acceleration/json.hpp"
#include "quorvex/backend.hpp"
#include "quorvex/version.hpp"

int main() {
  quorvex::Backend b{.URL = "http://127.0.0.1:8080/", .CustomerID = "outside"};
  auto resolved = b.Resolve();
  if (!resolved) {
    std::fprintf(stderr, "%s\n", resolved.error().Message().c_str());
    return 1;
  }
  auto headers = resolved->Credentials();
  if (!headers) return 1;
  for (const auto& [name, values] : *headers)
    std::printf("%s: %s\n", name.c_str(), values[0].c_str());
  std::printf("%s\n", resolved->SocketURL("/v1/stt/stream").c_str());
  acceleration::RouterConfigRequest fast{.Name = "fast",
                                         .Stt = acceleration::SttOptions{.Diarize = true}};
  auto body = acceleration::EncodeJson(fast);
  if (!body) return 1;
  std::printf("%s\n", body->c_str());
  std::printf("%s %s\n", quorvex::Version(), QUORVEX_VERSION);
  return 0;
}
