// Read ahead of every source of the cross-built unit tests and of GoogleTest itself.
// GoogleTest's own Notification waits on std::mutex and std::condition_variable,
// which the toolchain's win32 thread model does not have. Only GoogleTest's helpers
// for tests that start threads use it, and no test here does, so a flag that is
// polled is enough.
#pragma once

#ifdef __cplusplus
#include <atomic>

#define GTEST_HAS_NOTIFICATION_ 1

namespace testing::internal {

class Notification {
 public:
  Notification() = default;
  Notification(const Notification&) = delete;
  Notification& operator=(const Notification&) = delete;

  void Notify() { notified_.store(true); }
  void WaitForNotification() {
    while (!notified_.load()) {
    }
  }

 private:
  std::atomic<bool> notified_{false};
};

}  // namespace testing::internal
#endif
