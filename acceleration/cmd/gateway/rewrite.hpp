// The rewrite: the request the router receives, made from the one the client sent. A pure
// function of its inputs: no sockets, no clock, nothing shared.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/url/url_view.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "acceleration/internal/auth/auth.hpp"
#include "fields.hpp"

namespace gateway {

// The client's request as the rewrite reads it; nothing of it changes. A view, valid while the
// request is.
struct Inbound {
  const RequestHeader& head;        // as the client sent it
  std::string_view path;            // the target's path, percent-encoded
  std::string_view query;           // the target's raw query, without "?"
  boost::asio::ip::address client;  // the address the request came from
  // The verified caller; none for the health check, which goes through without one.
  const std::optional<tessivo::auth::Principal>& principal;
  // The body's framing, as the parser understood it.
  bool chunked = false;
  std::optional<uint64_t> content_length;
};

// The request as it goes to the router. A value; `upstream` must outlive it.
struct Outbound {
  explicit Outbound(boost::urls::url_view upstream) : upstream(upstream) {}
  // Where it goes: the router's base path and query join the client's target, and its host and
  // port name the Host when the client named none.
  boost::urls::url_view upstream;
  // Filled in by Rewrite: the head to send (always HTTP/1.1).
  boost::beast::http::request<boost::beast::http::empty_body, Fields> head;
  // The protocol the client asks to switch to (Connection: upgrade), or empty.
  std::string upgrade;
};

// Makes `out.head` from `in`: the hop-by-hop headers go (those named in Connection first), then
// the forwarding, identity and credential headers; the verified identity and our forwarding
// headers are set; the target is the router's base joined with the client's path, and the
// query loses customer_id (for a verified caller) and whatever cannot be parsed.
void Rewrite(const Inbound& in, Outbound& out);

// Joins two URL paths with exactly one "/" between them.
std::string JoinPath(std::string_view a, std::string_view b);

// Whether `name` is a credential, identity or forwarding header, which only the gateway sets, or
// one that differs from them only in case or in '_' for '-'.
bool IsGuarded(std::string_view name);

}  // namespace gateway
