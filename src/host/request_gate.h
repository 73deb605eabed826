// The one gate every request passes before anything else is done for it: whom
// the host answers at all.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace flashtool::host {

/// The headers the gate looks at (empty: not sent).
struct Caller {
  std::string_view method;
  std::string_view host;
  std::string_view origin;
  std::string_view referer;
};

/// Why a request is refused (answered with 403 and this line), or nothing when it
/// may go on. For every method: a host listening on loopback answers only requests
/// addressed to a loopback name (a page elsewhere whose name was made to resolve
/// to 127.0.0.1, DNS rebinding, sends its own name), and an Origin must be this
/// host's. For methods other than GET and HEAD the Referer must be this host's
/// too (browsers leave the Origin out in places); a link from another site to a
/// page here still opens it.
std::optional<std::string> RefuseCaller(const Caller& caller, bool loopback_only);

/// True when neither `origin` nor `referer` (empty: not sent) names an origin
/// other than http://`host`, the origin the request was addressed to.
bool SameOrigin(std::string_view origin, std::string_view referer, std::string_view host);

/// True when `host`, an address to listen on or a Host header (with or without
/// its port), names this machine's loopback interface: localhost, 127.x.x.x or ::1.
bool IsLoopbackName(std::string_view host);

}  // namespace flashtool::host
