/*
 * Limits each client's entries with a token allowance that refills over time, and its open
 * connections with a counter. The limiting calls reach an account through Find, which sweeps out
 * idle accounts first. Time comes in from the caller, and no lock is taken here.
 */
#include "host/client_limits.h"

#include <algorithm>
#include <cmath>

namespace flashtool::host {
namespace {

constexpr auto kSaidEvery = std::chrono::minutes(1);
constexpr auto kSweepEvery = std::chrono::seconds(10);

}  // namespace

// The allowance holds three seconds' worth: at 2 entries per second a client can make 6 at once.
ClientLimits::ClientLimits(int entries_per_second, int connections)
    : rate_(entries_per_second), connections_(connections), burst_(3.0 * entries_per_second) {}

void ClientLimits::Refill(Account& account, Clock::time_point now) const {
  const double seconds = std::chrono::duration<double>(now - account.filled).count();
  // A time not later than the last refill changes nothing, so tokens are not taken away or
  // credited twice.
  if (seconds > 0) {
    account.tokens = std::min(burst_, account.tokens + seconds * rate_);
    account.filled = now;
  }
}

ClientLimits::Account& ClientLimits::Find(const std::string& client, Clock::time_point now) {
  // Sweeping before the lookup keeps the sweep from erasing the account whose reference is
  // returned.
  Forget(now);
  const auto [found, added] = clients_.try_emplace(client);
  if (added) {
    found->second.tokens = burst_;
    found->second.filled = now;
  }
  return found->second;
}

// Every few seconds, the clients that are back to their whole allowance, have
// nothing open and were not refused in the last minute are forgotten: what is
// remembered is bound by the clients of the last minute, not of all time.
void ClientLimits::Forget(Clock::time_point now) {
  if (now < next_sweep_) return;
  next_sweep_ = now + kSweepEvery;
  for (auto it = clients_.begin(); it != clients_.end();) {
    Account& account = it->second;
    Refill(account, now);
    // A forgotten client starts again with a full allowance, the state it had here. With a rate of
    // 0 both sides of the token test are 0, so accounts can still be dropped.
    const bool idle = account.open == 0 && account.tokens >= burst_ &&
                      (!account.said || now - *account.said >= kSaidEvery);
    it = idle ? clients_.erase(it) : std::next(it);
  }
}

std::optional<int> ClientLimits::TakeEntry(const std::string& client, Clock::time_point now) {
  if (rate_ <= 0) return std::nullopt;
  Account& account = Find(client, now);
  Refill(account, now);
  if (account.tokens >= 1) {
    account.tokens -= 1;
    return std::nullopt;
  }
  // Whole seconds until one token is there, rounded up: with 0.4 tokens at 2 per second, 0.3
  // becomes 1.
  return std::max(1, static_cast<int>(std::ceil((1 - account.tokens) / rate_)));
}

bool ClientLimits::Open(const std::string& client, Clock::time_point now) {
  if (connections_ <= 0) return true;
  Account& account = Find(client, now);
  // A refused connection is not counted, so Close belongs just to those for which Open returned
  // true.
  if (account.open >= connections_) return false;
  ++account.open;
  return true;
}

void ClientLimits::Close(const std::string& client) {
  if (connections_ <= 0) return;
  const auto found = clients_.find(client);
  if (found != clients_.end() && found->second.open > 0) --found->second.open;
}

bool ClientLimits::FirstRefusalInAMinute(const std::string& client, Clock::time_point now) {
  Account& account = Find(client, now);
  // A refusal within the minute leaves `said` alone, so steady refusals still give true about once
  // a minute.
  if (account.said && now - *account.said < kSaidEvery) return false;
  account.said = now;
  return true;
}

}  // namespace flashtool::host
