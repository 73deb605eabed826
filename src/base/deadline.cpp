/*
 * Computes each wait from a doubling base plus pseudo-random scatter, cut to the time left;
 * nothing locks this state, so threads must not share an object.
 */
#include "base/deadline.h"

#include <algorithm>
#include <functional>
#include <thread>

namespace flashtool {

namespace {

// Caps the base before scatter, so a pause can reach 25 ms.
constexpr std::chrono::microseconds kLongestPause{20'000};

}  // namespace

Backoff::Backoff(Deadline deadline)
    : deadline_(deadline),
      jitter_(static_cast<std::uint32_t>(
          std::hash<std::thread::id>{}(std::this_thread::get_id()) ^
          static_cast<size_t>(std::chrono::steady_clock::now().time_since_epoch().count()))) {}

std::chrono::steady_clock::duration Backoff::Next(Deadline now) {
  if (now >= deadline_) return {};
  jitter_ = jitter_ * 1103515245u + 12345u;
  // A 200 µs base gives 51, so 0 to 50 µs is added.
  const auto spread = static_cast<std::uint32_t>(pause_.count() / 4 + 1);
  // The shift drops the generator's low bits, which repeat soonest.
  const auto scattered = pause_ + std::chrono::microseconds((jitter_ >> 8) % spread);
  pause_ = std::min(pause_ * 2, kLongestPause);
  return std::min<std::chrono::steady_clock::duration>(deadline_ - now, scattered);
}

bool Backoff::Pause() {
  const auto now = std::chrono::steady_clock::now();
  if (now >= deadline_) return false;
  // Reusing the checked `now` keeps the remaining time positive.
  std::this_thread::sleep_for(Next(now));
  return true;
}

}  // namespace flashtool
