// The HTTP side of the host: connections, limits, deadlines and the stop on a
// signal. Networking runs on one thread; what a request asks is answered by the
// Site, whose blocking work (files, commands and their lock waits) runs on other
// threads.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "exchange/exec_bridge.h"
#include "platform/files.h"

namespace flashtool::host {

/// The most bytes a request body may have (after any chunked coding).
inline constexpr size_t kMaxBody = 64 * 1024;
/// The most bytes the request line and header fields together may have; so may
/// a chunked body's extensions together and its trailer.
inline constexpr size_t kMaxHeader = 16 * 1024;
/// How long a client has to send a request's head, counted from the moment the host
/// waits for it (an idle kept-alive connection included): a browser sends a head at
/// once, so only a client holding a connection for nothing takes longer.
inline constexpr int kHeadSeconds = 3;
/// How long a client has to send a whole request, head and body, counted the same.
inline constexpr int kRequestSeconds = 5;
/// How long a client may take to accept each piece of an answer.
inline constexpr int kWriteSeconds = 5;
/// How long the host waits for answers in progress once asked to stop.
inline constexpr int kStopSeconds = 3;
/// The most connections open at once where the system says nothing of its
/// descriptors (Windows); elsewhere the cap follows the descriptor limit
/// (ConnectionCap). A client that comes when all are open takes
/// the place of the connection that has been sending its request for longest (idle,
/// part of a head or of a body sent, or closing): a player's browser sends a whole
/// request at once, so a newcomer is the last to go. When every connection has its
/// request answered right now, the newcomer is answered 503.
inline constexpr size_t kMaxConnections = 128;

/// The connections a host may keep open with `descriptors` file descriptors: all
/// but those its files, threads and the listening socket need.
size_t ConnectionCap(std::uint64_t descriptors);

struct HostSetup {
  /// Where to listen: an IP address and a port (0: any free one).
  std::string address = "127.0.0.1";
  std::uint16_t port = 8080;
  /// Names besides the host's own that requests may be addressed to (--allow-host).
  std::vector<std::string> allowed_hosts;
  /// Proxies whose forwarding fields name the client and the address it asked for
  /// (--trust-proxy): IP addresses.
  std::vector<std::string> trusted_proxies;
  /// Each client's entries a second and connections at once (0: no limit). A
  /// client is the address a trusted proxy names, or the peer when that is not
  /// on loopback: this machine's own user is never held back.
  int client_entries = 0;
  int client_connections = 0;
  /// The most connections open at once.
  size_t max_connections = kMaxConnections;
  /// The served folder, held open; `work_dir` is its name as the working directory
  /// in messages (with a trailing separator).
  Folder* folder = nullptr;
  std::string work_dir;
  /// Ruffle's files, or none.
  Folder* ruffle = nullptr;
  /// Today's date text for new entries.
  std::function<std::string()> date_text;
  /// What a movie's exec must name, and the code page of its arguments.
  ExecOptions exec;
};

class Server {
 public:
  /// Listens as `setup` says. Throws std::system_error when it cannot.
  explicit Server(HostSetup setup);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  /// The port it listens on.
  std::uint16_t Port() const;

  /// Serves until SIGINT or SIGTERM, then lets answers in progress finish for at
  /// most kStopSeconds.
  void Run();

  class Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace flashtool::host
