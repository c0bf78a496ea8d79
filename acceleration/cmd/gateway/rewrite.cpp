#include "rewrite.hpp"

#include <algorithm>
#include <iterator>
#include <vector>

#include "head.hpp"
#include "tessivo/query.hpp"
#include "tessivo/text.hpp"

namespace gateway {

namespace http = boost::beast::http;

namespace {

// The names the gateway alone speaks for: the caller's credentials, the verified identity and
// the forwarding headers. Whatever the client sent under them goes before ours are set.
constexpr std::string_view kGuarded[] = {
    "Authorization",    "X-Api-Key", "X-Customer-Id",   "X-Quorvex-Organization-Id",
    "X-Quorvex-App-Id", "Forwarded", "X-Forwarded-For", "X-Forwarded-Host",
    "X-Forwarded-Proto"};

// Equal in any case, with '_' and '-' taken as the same: many frameworks map both spellings of a
// header to one variable.
bool SameNameLoosely(std::string_view a, std::string_view b) {
  auto fold = [](char c) {
    if (c == '_') return '-';
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  };
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [&](char x, char y) { return fold(x) == fold(y); });
}

// The address in its plain form: an IPv4 client of an IPv6 listener as IPv4.
std::string ClientIP(boost::asio::ip::address address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6());
  }
  return address.to_string();
}

// The query as it goes to the router: a verified caller's customer_id is dropped, and a query
// that is not clean is parsed and encoded again, which drops the pairs that cannot be parsed.
std::string CleanQuery(std::string_view raw, bool verified) {
  std::string query(raw);
  if (verified) {
    tessivo::QueryValues values = tessivo::ParseQuery(query);
    if (tessivo::QueryHas(values, "customer_id")) {
      std::erase_if(values, [](const auto& kv) { return kv.first == "customer_id"; });
      query = tessivo::EncodeQuery(std::move(values));
    }
  }
  if (tessivo::QueryNeedsCleaning(query)) query = tessivo::EncodeQuery(tessivo::ParseQuery(query));
  return query;
}

}  // namespace

bool IsGuarded(std::string_view name) {
  return std::any_of(std::begin(kGuarded), std::end(kGuarded),
                     [name](std::string_view g) { return SameNameLoosely(name, g); });
}

std::string JoinPath(std::string_view a, std::string_view b) {
  const bool aslash = a.ends_with('/');
  const bool bslash = b.starts_with('/');
  std::string out(a);
  if (aslash && bslash) {
    out.append(b.substr(1));
  } else if (!aslash && !bslash) {
    out.push_back('/');
    out.append(b);
  } else {
    out.append(b);
  }
  return out;
}

void Rewrite(const Inbound& in, Outbound& out) {
  const auto& from = in.head;
  auto& req = out.head;
  req.base() = from;

  // What the rewrite needs of the client's headers, read before the hop-by-hop ones go.
  const std::string in_host(from[http::field::host]);
  const bool te_trailers = HasToken(from, http::field::te, "trailers");
  out.upgrade.clear();
  if (HasToken(from, http::field::connection, "upgrade")) out.upgrade = from[http::field::upgrade];

  // The hop-by-hop headers first, so that no client can have ours removed by naming them; then
  // every header under a name we speak for, look-alikes included.
  RemoveHopByHop(req);
  for (auto it = req.begin(); it != req.end();) {
    it = IsGuarded(it->name_string()) ? req.erase(it) : std::next(it);
  }

  const std::string query = CleanQuery(in.query, in.principal.has_value());
  std::string target = JoinPath(out.upstream.encoded_path(), in.path);
  const std::string_view up_query = out.upstream.encoded_query();
  if (!up_query.empty() || !query.empty()) {
    target.push_back('?');
    target.append(up_query);
    if (!up_query.empty() && !query.empty()) target.push_back('&');
    target.append(query);
  }
  req.target(target);
  req.version(11);
  req.set(http::field::host,
          in_host.empty() ? std::string(out.upstream.encoded_host_and_port()) : in_host);

  const tessivo::auth::Principal principal = in.principal.value_or(tessivo::auth::Principal{});
  req.set("X-Quorvex-Organization-Id", principal.OrganizationID);
  req.set("X-Quorvex-App-Id", principal.AppID);
  req.set("X-Forwarded-For", ClientIP(in.client));
  req.set("X-Forwarded-Host", in_host);
  req.set("X-Forwarded-Proto", "http");
  if (te_trailers) req.set(http::field::te, "trailers");
  if (!out.upgrade.empty()) {
    req.set(http::field::connection, "Upgrade");
    req.set(http::field::upgrade, out.upgrade);
  }
  // Framing is ours to restate: a Connection header may have named Content-Length.
  if (in.chunked) {
    req.chunked(true);
  } else if (in.content_length) {
    req.content_length(*in.content_length);
  }
}

}  // namespace gateway
