// Resolves a local backend and prints the headers its requests carry, and a configuration
// request as the router API would receive it.
#include <cstdio>

#include "acceleration/json.hpp"
#include "quorvex/backend.hpp"
#include "quorvex/routerconfig.hpp"

int main() {
  quorvex::Backend b{.URL = "http://127.0.0.1:8080/", .CustomerID = "outside"};
  auto resolved = b.Resolve();
  if (!resolved) {
    std::fprintf(stderr, "%s\n", resolved.error().Message().c_str());
    return 1;
  }
  auto headers = resolved->Credentials();
  if (!headers) return 1;
  for (const auto& [name, values] : *headers) std::printf("%s: %s\n", name.c_str(), values[0].c_str());
  std::printf("%s\n", resolved->SocketURL("/v1/stt/stream").c_str());
  quorvex::RouterOptions fast{.Name = " fast ", .STT = acceleration::SttOptions{.Diarize = true}};
  auto body = acceleration::EncodeJson(fast.request());
  if (!body) return 1;
  std::printf("%s\n", body->c_str());
  return 0;
}
