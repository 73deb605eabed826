// The time a command may spend waiting, and the one pause between looks at
// something another run holds. A command's deadline is set once, when it starts
// (for the host: when the request's head arrived), and every wait in it takes what
// is left: for its turn, for the lock, for a file another program holds.
#pragma once

#include <chrono>
#include <cstdint>

namespace flashtool {

/// When a command's waits end: past it, what is still held by another run or
/// program is reported as in use (error 32).
using Deadline = std::chrono::steady_clock::time_point;

/// Pauses between looks at something that cannot be waited on directly: from
/// 200 µs, doubling up to 20 ms, each a little longer by a random part of up to a
/// quarter (so that threads and runs do not look in step), never past `deadline`.
class Backoff {
 public:
  explicit Backoff(Deadline deadline);

  /// Pauses, then true; false, without pausing, once the deadline has come.
  bool Pause();

  /// The pause Pause takes at `now` (zero once the deadline has come), and counts
  /// it as taken: the next one is longer.
  std::chrono::steady_clock::duration Next(Deadline now);

 private:
  Deadline deadline_;
  std::uint32_t jitter_;
  std::chrono::microseconds pause_{200};
};

}  // namespace flashtool
