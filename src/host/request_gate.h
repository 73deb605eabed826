// The one gate every request passes before anything else is done for it: whom
// the host answers at all.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace flashtool::host {

/// The headers the gate looks at (empty: not sent), and the address of this host
/// the request arrived at (an IP address as text, without brackets or port).
struct Caller {
  std::string_view method;
  std::string_view host;
  std::string_view origin;
  std::string_view referer;
  std::string_view local_address;
  /// The scheme the page that sent it was loaded with: "https" behind a proxy that
  /// ends TLS, else "http".
  std::string_view scheme = "http";
};

/// The names a request may be addressed to (its Host header). A page whose own name
/// was made to resolve to this host (DNS rebinding) sends that name, so only names
/// the host knows to be its own pass: the loopback names (localhost, 127.x.x.x,
/// ::1); the IP address the request arrived at, when the host listens beyond
/// loopback; and the names given with --allow-host, in any case.
class HostNames {
 public:
  /// For a host listening on `listen_address` (an IP address) that also answers to
  /// `allowed` (names or IP addresses, without port).
  explicit HostNames(std::string_view listen_address, std::vector<std::string> allowed = {});

  /// True when a request with Host `host` (with or without its port) that arrived
  /// at `local_address` may go on.
  bool Allows(std::string_view host, std::string_view local_address) const;

 private:
  bool loopback_only_;
  std::vector<std::string> allowed_;
};

/// Why a request is refused (answered with 403 and this line), or nothing when it
/// may go on. For every method: its Host must be one `names` allows, and an Origin
/// must be this host's. For methods other than GET and HEAD the Referer must be
/// this host's too (browsers leave the Origin out in places); a link from another
/// site to a page here still opens it.
std::optional<std::string> RefuseCaller(const Caller& caller, const HostNames& names);

/// True when neither `origin` nor `referer` (empty: not sent) names an origin
/// other than `scheme`://`host`, the origin the request was addressed to.
bool SameOrigin(std::string_view origin, std::string_view referer, std::string_view host,
                std::string_view scheme = "http");

/// The peers whose forwarding fields are believed (--trust-proxy): IP addresses, an
/// IPv4 one also in its IPv6-mapped form.
class TrustedProxies {
 public:
  explicit TrustedProxies(std::vector<std::string> addresses = {});
  bool Empty() const { return addresses_.empty(); }
  bool Trusts(std::string_view address) const;

 private:
  std::vector<std::string> addresses_;
};

/// The forwarding fields of a request (empty: not sent; a field sent more than once
/// is its values joined with ", ").
struct ForwardingFields {
  std::string_view forwarded;
  std::string_view x_forwarded_for;
  std::string_view x_forwarded_host;
  std::string_view x_forwarded_proto;
};

/// Who a request comes from and what it was addressed to, as the host judges it.
struct Client {
  /// The client's IP address: the log names it and the limits count by it.
  std::string address;
  /// The Host the request was addressed to, and the scheme of that address.
  std::string host;
  std::string scheme = "http";
  /// It came through a trusted proxy.
  bool proxied = false;
};

/// The client of a request from `peer` (the address that connected) with Host
/// `host`. From a trusted peer the forwarding fields say it: the X-Forwarded- fields
/// when X-Forwarded-For is sent, else `Forwarded`. A proxy passes on what a client
/// sent in the fields it does not set itself: it must set or clear both kinds. The client is the
/// nearest address in the chain of `for` addresses that is no trusted proxy (what a client writes
/// there itself is further off and never believed); a chain that names no usable address leaves the
/// nearest trusted hop. From any other peer those fields are ignored.
Client ClientOf(const TrustedProxies& proxies, std::string_view peer, std::string_view host,
                const ForwardingFields& fields);

/// True when `host`, an address to listen on or a Host header (with or without
/// its port), names this machine's loopback interface: localhost, 127.x.x.x or ::1.
bool IsLoopbackName(std::string_view host);

/// The name in `host`, a Host field's value, without its port and without the
/// brackets of an IPv6 address; nothing when the value is no name with at most a
/// port: a port is 1 to 65535 in digits, and userinfo ("a@b"), a path, a second
/// colon outside brackets or any byte beyond letters, digits, '-', '.' and '_' in a
/// name make the field malformed.
std::optional<std::string_view> HostFieldName(std::string_view host);

/// `host`, a Host header, without its port and without the brackets of an IPv6
/// address: "[::1]:8080" is "::1", "localhost:8080" is "localhost".
std::string_view HostWithoutPort(std::string_view host);

}  // namespace flashtool::host
