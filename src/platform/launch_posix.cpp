#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

#include "platform/launch.h"

extern char** environ;

namespace flashtool {

std::filesystem::path ProgramPath() {
  std::error_code ec;
  std::filesystem::path path = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : path;
}

std::vector<std::string> ProgramArguments(int argc, char** argv) {
  return std::vector<std::string>(argv + std::min(argc, 1), argv + argc);
}

bool InOwnConsoleWindow() { return false; }

Utf8Console::Utf8Console() = default;
Utf8Console::~Utf8Console() = default;

std::string SystemErrorText(int code) { return std::system_category().message(code); }

std::uint64_t RaiseDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (limit.rlim_cur != limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    // An unlimited hard limit is no number setrlimit takes for the soft one on
    // every system: then the kernel's own ceiling, as Linux has it.
    if (raised.rlim_cur == RLIM_INFINITY) raised.rlim_cur = 1 << 20;
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return limit.rlim_cur == RLIM_INFINITY ? std::uint64_t{1} << 20 : limit.rlim_cur;
}

namespace {

// The signals that ask the program to stop: an interrupt, a termination, and the
// hangup of a terminal closed under it, unless it was started to outlive its
// terminal (nohup leaves SIGHUP ignored, and a held-back signal is not ignored).
sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  struct sigaction hangup {};
  if (sigaction(SIGHUP, nullptr, &hangup) == 0 && hangup.sa_handler != SIG_IGN) {
    sigaddset(&set, SIGHUP);
  }
  return set;
}

}  // namespace

// No handler: one thread takes the signals with sigwait, as a thread in a blocking
// call, while every other thread holds them back.
struct StopRequests::State {
  std::function<void()> on_stop;
  sigset_t old_mask;
  std::atomic<bool> ending{false};
  std::thread waiter;
};

StopRequests::StopRequests(std::function<void()> on_stop) : state_(std::make_unique<State>()) {
  state_->on_stop = std::move(on_stop);
  const sigset_t held = StopSignals();
  pthread_sigmask(SIG_BLOCK, &held, &state_->old_mask);
  state_->waiter = std::thread([state = state_.get(), set = held] {
    for (;;) {
      int signal = 0;
      if (sigwait(&set, &signal) != 0) continue;
      if (state->ending) return;
      state->on_stop();
    }
  });
}

StopRequests::~StopRequests() {
  // The waiter's own SIGTERM ends it; a request that came first is taken first.
  state_->ending = true;
  pthread_kill(state_->waiter.native_handle(), SIGTERM);
  state_->waiter.join();
  pthread_sigmask(SIG_SETMASK, &state_->old_mask, nullptr);
}

std::string OpenInBrowser(const std::string& url,
                          std::function<void(const std::string&)> on_late_failure) {
  // The browser's own chatter would mix with the host's request log.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  char program[] = "xdg-open";
  std::string argument = url;
  char* argv[] = {program, argument.data(), nullptr};
  // The browser starts with no signal held back, whatever this thread holds.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
  pid_t pid = 0;
  const int error = posix_spawnp(&pid, program, &actions, &attributes, argv, environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) return std::string("xdg-open: ") + std::strerror(error);
  // Reaped by a thread of its own, so no zombie is left and the caller never waits.
  std::thread([pid, on_late_failure = std::move(on_late_failure)] {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0) && on_late_failure) {
      on_late_failure(WIFEXITED(status)
                          ? "xdg-open ended with status " + std::to_string(WEXITSTATUS(status))
                          : std::string("xdg-open did not end normally"));
    }
  }).detach();
  return {};
}

}  // namespace flashtool
