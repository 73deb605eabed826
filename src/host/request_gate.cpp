/*
 * Decides on whose behalf a request comes and whether the host may answer it. ClientOf starts from
 * the connected peer and believes forwarding fields only when TrustedProxies knows that peer,
 * which yields the client's address, host and scheme. RefuseCaller then checks the host name
 * against HostNames and, after that, the origin and referer against that same host. Addresses are
 * compared as parsed values, not as text, so different spellings of one address match.
 */
#include "host/request_gate.h"

#include <algorithm>
#include <boost/asio/ip/address.hpp>

#include "exchange/paths.h"

namespace flashtool::host {
namespace {

// True when `a` and `b` are IP addresses and the same one, an IPv4 address also in
// its IPv6-mapped form (what a dual-stack socket reports for an IPv4 client).
bool SameAddress(std::string_view a, std::string_view b) {
  // The error_code overload reports bad text without throwing, so a host name simply yields
  // nothing.
  const auto parse = [](std::string_view text) -> std::optional<boost::asio::ip::address> {
    boost::system::error_code ec;
    const auto address = boost::asio::ip::make_address(std::string(text), ec);
    if (ec) return std::nullopt;
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
      return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6());
    }
    return address;
  };
  const auto first = parse(a);
  const auto second = parse(b);
  // Text that is no address equals nothing, not even itself: two identical host names give false.
  return first && second && *first == *second;
}

std::string_view Trim(std::string_view text) {
  const size_t first = text.find_first_not_of(" \t");
  // Blank text must return here, since substr would throw on a start of npos.
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// The items of a comma-separated field, trimmed, in order.
std::vector<std::string_view> Items(std::string_view field) {
  std::vector<std::string_view> items;
  // Yields at least one item, so callers may take back(). Blank items keep their place: "a,,b"
  // gives three, the middle one empty.
  for (;;) {
    const size_t comma = field.find(',');
    items.push_back(Trim(field.substr(0, comma)));
    if (comma == std::string_view::npos) return items;
    field.remove_prefix(comma + 1);
  }
}

// The IP address in a `for` item: bare, or as Forwarded writes it (quoted, an IPv6
// address in brackets, either with a port); nothing for anything else ("unknown",
// an obfuscated name).
std::optional<std::string> ForAddress(std::string_view item) {
  // The length check keeps a lone quote from being taken for both the opening and the closing one.
  if (item.size() >= 2 && item.front() == '"' && item.back() == '"') {
    item = item.substr(1, item.size() - 2);
  }
  if (item.starts_with("[")) {
    const size_t close = item.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    item = item.substr(1, close - 1);
  } else if (std::count(item.begin(), item.end(), ':') == 1) {
    item = item.substr(0, item.find(':'));
  }
  boost::system::error_code ec;
  const auto address = boost::asio::ip::make_address(std::string(item), ec);
  if (ec) return std::nullopt;
  return address.to_string();
}

// The value of `name` in one element of a Forwarded field ("for=a;proto=https").
std::string_view ForwardedParameter(std::string_view element, std::string_view name) {
  // Goes pair by pair and returns the first match, ignoring the case of the name. For
  // "for=a;proto=https" and proto, the first pair is dropped and the second gives https. A missing
  // parameter gives an empty view.
  for (;;) {
    const size_t semicolon = element.find(';');
    const std::string_view pair = Trim(element.substr(0, semicolon));
    const size_t equals = pair.find('=');
    if (equals != std::string_view::npos && EqualsNoCase(Trim(pair.substr(0, equals)), name)) {
      std::string_view value = Trim(pair.substr(equals + 1));
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
      }
      return value;
    }
    if (semicolon == std::string_view::npos) return {};
    element.remove_prefix(semicolon + 1);
  }
}

}  // namespace

TrustedProxies::TrustedProxies(std::vector<std::string> addresses)
    : addresses_(std::move(addresses)) {}

// With no addresses configured this is false for every peer, so forwarding fields are then
// ignored.
bool TrustedProxies::Trusts(std::string_view address) const {
  return std::any_of(addresses_.begin(), addresses_.end(),
                     [&](const std::string& trusted) { return SameAddress(trusted, address); });
}

Client ClientOf(const TrustedProxies& proxies, std::string_view peer, std::string_view host,
                const ForwardingFields& fields) {
  Client client{.address = std::string(peer), .host = std::string(host)};
  // Any client can send forwarding fields, so from an unlisted peer they are left unread and the
  // connection's own address and host stand.
  if (!proxies.Trusts(peer)) return client;
  client.proxied = true;
  // Each hop's `for`, nearest last, and what the nearest hop says of host and scheme.
  std::vector<std::string_view> chain;
  std::string_view forwarded_host;
  std::string_view proto;
  // The two families of fields are not mixed: once X-Forwarded-For is present, Forwarded is
  // ignored entirely, host and scheme included.
  if (!fields.x_forwarded_for.empty() || fields.forwarded.empty()) {
    if (!fields.x_forwarded_for.empty()) chain = Items(fields.x_forwarded_for);
    // Proxies append to these lists, so the last item is the nearest hop's.
    if (!fields.x_forwarded_host.empty()) forwarded_host = Items(fields.x_forwarded_host).back();
    if (!fields.x_forwarded_proto.empty()) proto = Items(fields.x_forwarded_proto).back();
  } else {
    const std::vector<std::string_view> elements = Items(fields.forwarded);
    for (const std::string_view element : elements) {
      chain.push_back(ForwardedParameter(element, "for"));
    }
    forwarded_host = ForwardedParameter(elements.back(), "host");
    proto = ForwardedParameter(elements.back(), "proto");
  }
  for (auto hop = chain.rbegin(); hop != chain.rend(); ++hop) {
    const std::optional<std::string> address = ForAddress(*hop);
    // An unreadable hop ends the walk, leaving the last address that could be read.
    if (!address) break;
    client.address = *address;
    if (!proxies.Trusts(*address)) break;
  }
  if (!forwarded_host.empty()) client.host = std::string(forwarded_host);
  // Any other value, or none, leaves the scheme Client starts with.
  if (EqualsNoCase(proto, "https") || EqualsNoCase(proto, "http")) {
    client.scheme = EqualsNoCase(proto, "https") ? "https" : "http";
  }
  return client;
}

HostNames::HostNames(std::string_view listen_address, std::vector<std::string> allowed)
    : loopback_only_(IsLoopbackName(listen_address)), allowed_(std::move(allowed)) {}

bool HostNames::Allows(std::string_view host, std::string_view local_address) const {
  // A malformed field, such as one with port 0, is refused before any name is compared.
  const std::optional<std::string_view> parsed = HostFieldName(host);
  if (!parsed) return false;
  const std::string_view name = *parsed;
  if (IsLoopbackName(name)) return true;
  for (const std::string& allowed : allowed_) {
    // The text comparison serves host names. SameAddress adds other spellings of an allowed IP
    // address.
    if (EqualsNoCase(allowed, name) || SameAddress(allowed, name)) return true;
  }
  // A host listening beyond loopback also answers to the IP address this connection reached, which
  // with a wildcard listen address is known only per connection.
  return !loopback_only_ && SameAddress(name, local_address);
}

std::optional<std::string> RefuseCaller(const Caller& caller, const HostNames& names) {
  // Must come before the origin check, which compares against the request's own host: a page under
  // a foreign name that resolves to this machine would match itself there.
  if (!names.Allows(caller.host, caller.local_address)) {
    return "request for another host name refused";
  }
  // Following a link from another site sends that site as referer, so reads are not judged by it.
  // Their origin, when sent, still has to match.
  const bool reads = caller.method == "GET" || caller.method == "HEAD";
  if (!SameOrigin(caller.origin, reads ? std::string_view() : caller.referer, caller.host,
                  caller.scheme)) {
    return "cross-origin request refused";
  }
  return std::nullopt;
}

bool SameOrigin(std::string_view origin, std::string_view referer, std::string_view host,
                std::string_view scheme) {
  const std::string own = std::string(scheme) + "://" + std::string(host);
  if (!origin.empty() && (host.empty() || !EqualsNoCase(origin, own))) return false;
  if (!referer.empty()) {
    // The origin of a referer is its scheme and authority, up to the path.
    const size_t authority = referer.find("://");
    const size_t path = authority == std::string_view::npos ? std::string_view::npos
                                                            : referer.find('/', authority + 3);
    const std::string_view referer_origin = referer.substr(0, path);
    if (host.empty() || !EqualsNoCase(referer_origin, own)) return false;
  }
  return true;
}

// The result is a view into the argument, without brackets or port, and lives no longer than that
// text. "[::1]:8080" gives ::1, while a bare ::1 is refused because its first colon leaves an
// empty name.
std::optional<std::string_view> HostFieldName(std::string_view host) {
  std::string_view name = host;
  std::string_view rest;  // ":" and the port, or nothing
  const bool bracketed = host.starts_with("[");
  if (bracketed) {
    const size_t close = host.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    name = host.substr(1, close - 1);
    rest = host.substr(close + 1);
  } else if (const size_t colon = host.find(':'); colon != std::string_view::npos) {
    name = host.substr(0, colon);
    rest = host.substr(colon);
  }
  const std::string_view allowed =
      bracketed ? "0123456789abcdefABCDEF:."
                : "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-._";
  if (name.empty() || name.find_first_not_of(allowed) != std::string_view::npos) {
    return std::nullopt;
  }
  if (rest.empty()) return name;
  // ":" and a port's number in digits alone.
  const std::string_view port = rest.substr(1);
  // At most five digits also keeps the number within what stoi can convert.
  if (!rest.starts_with(":") || port.empty() || port.size() > 5 ||
      port.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  const int number = std::stoi(std::string(port));
  if (number < 1 || number > 65535) return std::nullopt;
  return name;
}

// More lenient than HostFieldName: the port is cut off unchecked, and an unclosed bracket gives an
// empty name.
std::string_view HostWithoutPort(std::string_view host) {
  if (host.starts_with("[")) {
    const size_t close = host.find(']');
    return close == std::string_view::npos ? std::string_view() : host.substr(1, close - 1);
  }
  // One colon separates the port; more are an IPv6 address without brackets.
  if (std::count(host.begin(), host.end(), ':') == 1) return host.substr(0, host.find(':'));
  return host;
}

bool IsLoopbackName(std::string_view host) {
  host = HostWithoutPort(host);
  if (EqualsNoCase(host, "localhost") || host == "::1") return true;
  // 127.0.0.0/8 in dotted decimal.
  int parts = 0;
  size_t start = 0;
  for (;;) {
    const size_t dot = host.find('.', start);
    // For the last part dot is npos, and the oversized count makes substr take the rest.
    const std::string_view part = host.substr(start, dot - start);
    // The order matters: stoi runs only on one to three digits, so it can neither throw nor
    // overflow.
    if (part.empty() || part.size() > 3 ||
        part.find_first_not_of("0123456789") != std::string_view::npos ||
        std::stoi(std::string(part)) > 255 || (parts == 0 && part != "127")) {
      return false;
    }
    ++parts;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  // Short forms such as 127.1 have too few parts and do not count as loopback.
  return parts == 4;
}

}  // namespace flashtool::host
