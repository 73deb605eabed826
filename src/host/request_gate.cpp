#include "host/request_gate.h"

#include <algorithm>
#include <boost/asio/ip/address.hpp>

#include "exchange/paths.h"

namespace flashtool::host {
namespace {

// True when `a` and `b` are IP addresses and the same one, an IPv4 address also in
// its IPv6-mapped form (what a dual-stack socket reports for an IPv4 client).
bool SameAddress(std::string_view a, std::string_view b) {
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
  return first && second && *first == *second;
}

}  // namespace

HostNames::HostNames(std::string_view listen_address, std::vector<std::string> allowed)
    : loopback_only_(IsLoopbackName(listen_address)), allowed_(std::move(allowed)) {}

bool HostNames::Allows(std::string_view host, std::string_view local_address) const {
  const std::optional<std::string_view> parsed = HostFieldName(host);
  if (!parsed) return false;
  const std::string_view name = *parsed;
  if (IsLoopbackName(name)) return true;
  for (const std::string& allowed : allowed_) {
    if (EqualsNoCase(allowed, name) || SameAddress(allowed, name)) return true;
  }
  return !loopback_only_ && SameAddress(name, local_address);
}

std::optional<std::string> RefuseCaller(const Caller& caller, const HostNames& names) {
  if (!names.Allows(caller.host, caller.local_address)) {
    return "request for another host name refused";
  }
  const bool reads = caller.method == "GET" || caller.method == "HEAD";
  if (!SameOrigin(caller.origin, reads ? std::string_view() : caller.referer, caller.host)) {
    return "cross-origin request refused";
  }
  return std::nullopt;
}

bool SameOrigin(std::string_view origin, std::string_view referer, std::string_view host) {
  const std::string own = "http://" + std::string(host);
  if (!origin.empty() && (host.empty() || !EqualsNoCase(origin, own))) return false;
  if (!referer.empty()) {
    // The origin of a referer is its scheme and authority, up to the path.
    const size_t scheme = referer.find("://");
    const size_t path =
        scheme == std::string_view::npos ? std::string_view::npos : referer.find('/', scheme + 3);
    const std::string_view referer_origin = referer.substr(0, path);
    if (host.empty() || !EqualsNoCase(referer_origin, own)) return false;
  }
  return true;
}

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
  if (!rest.starts_with(":") || port.empty() || port.size() > 5 ||
      port.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  const int number = std::stoi(std::string(port));
  if (number < 1 || number > 65535) return std::nullopt;
  return name;
}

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
    const std::string_view part = host.substr(start, dot - start);
    if (part.empty() || part.size() > 3 ||
        part.find_first_not_of("0123456789") != std::string_view::npos ||
        std::stoi(std::string(part)) > 255 || (parts == 0 && part != "127")) {
      return false;
    }
    ++parts;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts == 4;
}

}  // namespace flashtool::host
