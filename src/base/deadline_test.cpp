#include "base/deadline.h"

#include <gtest/gtest.h>

#include <chrono>

namespace flashtool {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// The pauses are asked for at chosen times, so nothing here depends on how fast
// the machine is.
TEST(Backoff, PausesGrowScatteredUpToTheirBoundAndNeverPassTheDeadline) {
  const Deadline start = Clock::now();
  Backoff backoff(start + std::chrono::hours(1));
  Clock::duration last{};
  microseconds base{200};
  for (int i = 0; i < 12; ++i) {
    SCOPED_TRACE(i);
    const auto pause = backoff.Next(start);
    EXPECT_GE(pause, base);
    EXPECT_LE(pause, base + base / 4 + microseconds(1));
    if (base < microseconds(20'000)) {
      EXPECT_GT(pause, last);
    }
    last = pause;
    base = std::min(base * 2, microseconds(20'000));
  }
  // Near the deadline a pause ends at it; at it and after, there is none.
  const Deadline deadline = start + milliseconds(5);
  Backoff near(deadline);
  for (int i = 0; i < 6; ++i) near.Next(start);  // grown to 6.4 ms and more
  EXPECT_EQ(near.Next(deadline - microseconds(300)), microseconds(300));
  EXPECT_EQ(near.Next(deadline), Clock::duration::zero());
  EXPECT_EQ(near.Next(deadline + milliseconds(1)), Clock::duration::zero());
}

TEST(Backoff, PauseGivesUpAtOnceOnceTheDeadlineHasCome) {
  Backoff passed(Clock::now() - milliseconds(1));
  EXPECT_FALSE(passed.Pause());
  // A pause cut short by the deadline still counts; the next look gives up.
  const Deadline deadline = Clock::now() + microseconds(50);
  Backoff soon(deadline);
  while (soon.Pause()) {
  }
  EXPECT_GE(Clock::now(), deadline);
}

}  // namespace
}  // namespace flashtool
