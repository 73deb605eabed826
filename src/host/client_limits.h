// What one client may ask of a host on the Internet: entries a second and
// connections at once, counted by the client's address. Used only from the network
// thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <string>

namespace flashtool::host {

/// The defaults, for a public host: a player sends an entry or two a game, a page
/// a handful of commands as it loads; a browser opens six connections to a site.
/// Players behind one address (a school, a carrier's NAT) share these.
inline constexpr int kClientEntriesPerSecond = 10;
inline constexpr int kClientConnections = 32;

class ClientLimits {
 public:
  using Clock = std::chrono::steady_clock;

  /// `entries_per_second` commands a second for each client, with bursts of up to
  /// three seconds' worth; `connections` open at once. 0: no limit of that kind.
  ClientLimits(int entries_per_second, int connections);

  /// Counts a command of `client` at `now`: nothing when it may run, else the
  /// seconds after which it would (for Retry-After).
  std::optional<int> TakeEntry(const std::string& client, Clock::time_point now);

  /// Counts a connection of `client` opened: false (and not counted) when it has
  /// as many open as it may have.
  bool Open(const std::string& client, Clock::time_point now);
  /// A connection Open counted is closed.
  void Close(const std::string& client);

  /// True the first time in a minute that `client` is refused: only then does the
  /// log say so.
  bool FirstRefusalInAMinute(const std::string& client, Clock::time_point now);

  /// Clients remembered, for tests: one whose allowance is whole again and that has
  /// nothing open is forgotten.
  size_t Remembered() const { return clients_.size(); }

  int EntriesPerSecond() const { return rate_; }
  int Connections() const { return connections_; }

 private:
  struct Account {
    double tokens = 0;
    Clock::time_point filled;
    int open = 0;
    std::optional<Clock::time_point> said;
  };

  Account& Find(const std::string& client, Clock::time_point now);
  void Refill(Account& account, Clock::time_point now) const;
  void Forget(Clock::time_point now);

  const int rate_;
  const int connections_;
  const double burst_;
  std::map<std::string, Account> clients_;
  Clock::time_point next_sweep_;
};

}  // namespace flashtool::host
