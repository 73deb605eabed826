#include "host/request_gate.h"

#include <algorithm>

#include "host/paths.h"

namespace flashtool::host {

std::optional<std::string> RefuseCaller(const Caller& caller, bool loopback_only) {
  if (loopback_only && !IsLoopbackName(caller.host)) {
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

bool IsLoopbackName(std::string_view host) {
  // Without the port: "[::1]:8080", "::1", "localhost:8080", "127.0.0.1".
  if (host.starts_with("[")) {
    host = host.substr(1, host.find(']') == std::string_view::npos ? 0 : host.find(']') - 1);
  } else if (std::count(host.begin(), host.end(), ':') == 1) {
    host = host.substr(0, host.find(':'));
  }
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
