// standin_upstream: an HTTP/1.1 server that the gateway's integration tests and benchmarks put
// behind the gateway. It is a test peer, not a product: it echoes what it received, answers chosen
// statuses, streams large and slow bodies, and echoes WebSocket messages.
//
//   standin_upstream [--addr HOST:PORT] [--threads N] [--tls-cert PEM --tls-key PEM
//                    [--tls-client-ca PEM]] [--verbose]
//
// After binding it prints one line, "listening HOST:PORT", with the real port. With a certificate
// (its chain after it in the file) and its key it speaks TLS only; its answers tell about the
// connection in X-Tls-Connection (its number, counted from 1), X-Tls-Sni (the name the client
// asked for, empty when none) and X-Tls-Resumed (1 when the handshake resumed an earlier
// session, else 0), and with --verbose a failed handshake prints "tls handshake
// failed: REASON". With --tls-client-ca it asks every client for a certificate and accepts only
// one issued by that authority; its answers then carry the certificate's common name in
// X-Tls-Client.
//
// Routes: /health, /status/NNN, /sse?n=&interval_ms=, /bytes?n=[&chunked=1], /slow?ms=, /ws
// (WebSocket echo); anything else is echoed back as JSON describing the request and its body.
// /health?route=PATH answers as PATH would.

#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ssl/context.hpp>

#include "testing/standin_server.hpp"
#include "testing/upstream/parse.hpp"
#include "testing/upstream/serve.hpp"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
namespace upstream = tessivo::test::upstream;
using upstream::ParseNumber;

struct Options {
  std::string host = "127.0.0.1";
  unsigned short port = 0;
  unsigned threads = 2;
  bool verbose = false;
  std::string tls_cert, tls_key, tls_client_ca;
};

std::optional<Options> ParseOptions(int argc, char** argv) {
  Options opts;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    std::string_view value;
    if (auto eq = arg.find('='); eq != std::string_view::npos) {
      value = arg.substr(eq + 1);
      arg = arg.substr(0, eq);
    } else if ((arg == "--addr" || arg == "--threads" || arg == "--tls-cert" ||
                arg == "--tls-key" || arg == "--tls-client-ca") &&
               i + 1 < argc) {
      value = argv[++i];
    }
    if (arg == "--verbose") {
      opts.verbose = true;
    } else if (arg == "--addr") {
      auto colon = value.rfind(':');
      if (colon == std::string_view::npos) return std::nullopt;
      auto port = ParseNumber<unsigned short>(value.substr(colon + 1));
      if (!port) return std::nullopt;
      opts.port = *port;
      std::string_view host = value.substr(0, colon);
      if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
      }
      opts.host = host.empty() ? "0.0.0.0" : std::string(host);
    } else if (arg == "--tls-cert") {
      opts.tls_cert = value;
    } else if (arg == "--tls-key") {
      opts.tls_key = value;
    } else if (arg == "--tls-client-ca") {
      opts.tls_client_ca = value;
    } else if (arg == "--threads") {
      auto threads = ParseNumber<unsigned>(value);
      if (!threads || *threads == 0) return std::nullopt;
      opts.threads = *threads;
    } else {
      return std::nullopt;
    }
  }
  if (opts.tls_cert.empty() != opts.tls_key.empty()) return std::nullopt;
  if (!opts.tls_client_ca.empty() && opts.tls_cert.empty()) return std::nullopt;
  return opts;
}

}  // namespace

int main(int argc, char** argv) {
  auto opts = ParseOptions(argc, argv);
  if (!opts) {
    std::fprintf(stderr,
                 "usage: standin_upstream [--addr HOST:PORT] [--threads N] "
                 "[--tls-cert PEM --tls-key PEM [--tls-client-ca PEM]] [--verbose]\n");
    return 2;
  }
  upstream::g_verbose = opts->verbose;

  const tessivo::test::StandinListen listen{"standin_upstream", opts->host, opts->port,
                                            opts->threads, /*no_delay=*/true};
  if (opts->tls_cert.empty()) {
    return tessivo::test::RunStandin(
        listen, [](tcp::socket socket) { return upstream::ServePlain(std::move(socket)); });
  }
  asio::ssl::context context{asio::ssl::context::tls_server};
  try {
    context.use_certificate_chain_file(opts->tls_cert);
    context.use_private_key_file(opts->tls_key, asio::ssl::context::pem);
    if (!opts->tls_client_ca.empty()) {
      context.load_verify_file(opts->tls_client_ca);
      context.set_verify_mode(asio::ssl::verify_peer | asio::ssl::verify_fail_if_no_peer_cert);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "standin_upstream: %s, %s: %s\n", opts->tls_cert.c_str(),
                 opts->tls_key.c_str(), e.what());
    return 1;
  }
  return tessivo::test::RunStandin(listen, [&context](tcp::socket socket) {
    return upstream::ServeTls(std::move(socket), context);
  });
}
