#include "proxy.hpp"

#include <openssl/evp.h>
#include <boost/url.hpp>

#include "acceleration/proxy.hpp"
#include "tessivo/text.hpp"

namespace quorvex::detail {
namespace {

std::string Base64(std::string_view data) {
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(data.data()),
                                static_cast<int>(data.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

}  // namespace

bool Exempt(std::string_view no_proxy, std::string_view host, std::string_view port) {
  return acceleration::ProxyExempt(no_proxy, host, port);
}

tessivo::Result<std::optional<Proxy>> ProxyFor(bool secure, std::string_view host,
                                               std::string_view port) {
  std::string setting = acceleration::ProxyFromEnvironment(secure, host, port);
  if (setting.empty()) return std::nullopt;

  if (setting.find("://") == std::string::npos) setting.insert(0, "http://");
  const auto url = boost::urls::parse_uri(setting);
  if (!url || url->host().empty()) {
    return tessivo::Fail("invalid proxy address " + tessivo::Quote(tessivo::RedactURL(setting)));
  }
  if (url->scheme() != "http") {
    return tessivo::Fail("proxy: unsupported proxy scheme " + tessivo::Quote(url->scheme()));
  }
  Proxy proxy;
  proxy.host = url->encoded_host_address().decode();
  proxy.port = url->has_port() ? std::string(url->port()) : "80";
  if (url->has_userinfo()) {
    proxy.authorization = "Basic " + Base64(url->user() + ":" + url->password());
  }
  return proxy;
}

}  // namespace quorvex::detail
