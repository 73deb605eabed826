// The lock that serialises the runs changing one file. Only a run that may write
// the file takes it, so a reader, however it ends, leaves nothing that holds up a
// writer. It lives on a hidden file beside the file that only the file's writers
// may open, or, where no such file can be had, on the file itself.
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <functional>
#include <mutex>
#include <random>
#include <system_error>
#include <thread>

#include "base/errors.h"
#include "platform/files_posix_internal.h"

namespace flashtool::posix {
namespace {

struct flock WholeFileWriteLock() {
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  return lock;
}

// Held as an OFD write lock: per file, tied to an open file description (so threads
// of one process exclude each other too), only to be had through a descriptor
// opened for writing, and dropped by the kernel when the process ends. A lock file
// is removed by its holder before it lets go; a run that gets the lock on a lock
// file no longer at its name starts over.
class HeldLock : public FileLock {
 public:
  HeldLock(Fd fd, Fd dir, std::string name)
      : fd_(std::move(fd)), dir_(std::move(dir)), name_(std::move(name)) {}
  ~HeldLock() override {
    if (!name_.empty()) ::unlinkat(dir_.get(), name_.c_str(), 0);
  }

 private:
  Fd fd_;
  Fd dir_;
  std::string name_;  // empty: held on the file itself
};

enum class Attempt {
  kHeld,    // the descriptor holds the lock
  kBusy,    // another run holds it; the descriptor, if open, is the one to wait on
  kRetry,   // the lock file went away or was removed meanwhile: look again
  kOnFile,  // no lock file can be had here: the lock goes on the file itself
  kNoLock,  // nothing to lock: the command's own file operation reports why
};

// The file whose lock is taken, as this run finds it.
struct Target {
  bool exists = false;
  struct stat st {};
  std::string acl;
  Fd writable;  // the file, open for writing, where it exists
};

// Whether a lock file is one a writer of the file made: its owner may write the
// file. One that anyone else put at the name is not a lock.
bool MadeByAWriter(const struct stat& lock, const Target& target) {
  if (lock.st_uid == ::geteuid() || lock.st_uid == 0 || !target.exists) return true;
  return MayWrite(lock.st_uid, target.st, target.acl);
}

// Whether the lock file open as `fd` is still the one at `name`: its holder removes
// it before letting go, so a run that gets the lock on a removed file starts over.
bool StillAtName(int dir, const std::string& name, int fd) {
  struct stat held {};
  if (::fstat(fd, &held) != 0 || held.st_nlink == 0) return false;
  // Lock files are only ever created and removed, never renamed: one with a single
  // name that has not been removed is the one at the name.
  if (held.st_nlink == 1) return true;
  struct stat now {};
  return ::fstatat(dir, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
         now.st_ino == held.st_ino && now.st_dev == held.st_dev;
}

Attempt LockOpenFile(int fd) {
  struct flock lock = WholeFileWriteLock();
  if (::fcntl(fd, F_OFD_SETLK, &lock) == 0) return Attempt::kHeld;
  if (errno == EAGAIN || errno == EACCES || errno == EINTR) return Attempt::kBusy;
  throw FileError(kErrorAccessDenied);
}

// Something at the lock file's name that no writer made (another user's file,
// folder, link or FIFO): removed where the folder allows, else left alone and the
// lock goes on the file itself.
Attempt Planted(int dir, const std::string& name) {
  struct stat st {};
  const bool folder =
      ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
  if (::unlinkat(dir, name.c_str(), folder ? AT_REMOVEDIR : 0) == 0 || errno == ENOENT) {
    return Attempt::kRetry;
  }
  return Attempt::kOnFile;
}

Attempt TryLockFile(const Place& place, const std::string& name, const Target& target, Fd& fd) {
  const int dir = place.dir.get();
  // Created with no rights but the creator's, until only the file's writers have any.
  fd.Attach(::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                     target.exists ? S_IWUSR : (S_IWUSR | S_IWGRP | S_IWOTH)));
  if (fd.get() >= 0) {
    if (target.exists) GrantToWritersOf(fd.get(), target.st, target.acl, 2);
    return LockOpenFile(fd.get());
  }
  if (errno != EEXIST) {
    // A folder that takes no new files: the file, where there is one, holds the lock.
    if (errno == EACCES || errno == EPERM || errno == EROFS) {
      return target.exists ? Attempt::kOnFile : Attempt::kNoLock;
    }
    return Attempt::kNoLock;
  }
  fd.Attach(::openat(dir, name.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat st {};
  if (fd.get() >= 0) {
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || !MadeByAWriter(st, target)) {
      fd.Reset();
      return Planted(dir, name);
    }
    return LockOpenFile(fd.get());
  }
  if (errno == ENOENT) return Attempt::kRetry;  // released just now
  // One this run may not open: another writer's that the file system could not
  // open to all writers (no ACLs), which is gone when that run ends, or planted.
  if ((errno == EACCES || errno == EPERM) &&
      ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
      MadeByAWriter(st, target)) {
    return Attempt::kBusy;
  }
  return Planted(dir, name);
}

// The signal that ends a wait given up: its handler does nothing, and it is
// installed without SA_RESTART, so a thread blocked in F_OFD_SETLKW returns EINTR.
// It is only ever sent to a waiting thread of our own.
int WakeSignal() { return SIGRTMIN + 2; }

void NoteWake(int) {}

std::once_flag wake_handler_installed;

void InstallWakeHandler() {
  std::call_once(wake_handler_installed, [] {
    struct sigaction action {};
    action.sa_handler = NoteWake;
    sigemptyset(&action.sa_mask);
    ::sigaction(WakeSignal(), &action, nullptr);
  });
}

// Waits for the lock on an open file in a thread of its own, blocked in
// F_OFD_SETLKW, so that the kernel hands the lock over the moment its holder lets
// go or dies; the run waits for that thread only until its deadline, so threads of
// a host program can wait side by side. A wait given up at the deadline is
// interrupted with WakeSignal and joined: it leaves no thread and no descriptor.
class LockWait {
 public:
  LockWait() = default;
  LockWait(const LockWait&) = delete;
  LockWait& operator=(const LockWait&) = delete;
  ~LockWait() {
    if (thread_.joinable()) GiveUp();
  }

  // Starts waiting through `fd`, which passes to the wait; false (and `fd` kept)
  // when no thread can be started.
  bool Start(Fd& fd) {
    InstallWakeHandler();
    fd_ = fd.get();
    try {
      thread_ = std::thread([this] {
        struct flock lock = WholeFileWriteLock();
        int err = 0;
        while (::fcntl(fd_, F_OFD_SETLKW, &lock) != 0) {
          if (errno != EINTR) {
            err = errno;
            break;
          }
          const std::lock_guard guard(mutex_);
          if (abandoned_) {
            err = EINTR;
            break;
          }
        }
        const std::lock_guard guard(mutex_);
        err_ = err;
        done_ = true;
        changed_.notify_all();
      });
    } catch (const std::system_error&) {
      return false;
    }
    fd.Release();
    return true;
  }

  // The descriptor, now holding the lock, once the lock is had; -1 when `deadline`
  // came first. Throws FileError when waiting failed.
  template <typename TimePoint>
  int WaitUntil(TimePoint deadline) {
    {
      std::unique_lock guard(mutex_);
      if (!changed_.wait_until(guard, deadline, [&] { return done_; })) {
        guard.unlock();
        GiveUp();
        return -1;
      }
    }
    thread_.join();
    if (err_ != 0) {
      ::close(fd_);
      throw FileError(kErrorSharingViolation);
    }
    return fd_;
  }

 private:
  // Ends the wait, which may have got the lock meanwhile: the descriptor is closed
  // either way, which lets go of it.
  void GiveUp() {
    std::unique_lock guard(mutex_);
    abandoned_ = true;
    // A signal that comes just before the thread blocks again is lost, so it is sent
    // until the thread has ended.
    while (!done_) {
      ::pthread_kill(thread_.native_handle(), WakeSignal());
      changed_.wait_for(guard, std::chrono::milliseconds(1));
    }
    guard.unlock();
    thread_.join();
    ::close(fd_);
  }

  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  int fd_ = -1;
  int err_ = 0;
  bool done_ = false;
  bool abandoned_ = false;
};

}  // namespace

std::unique_ptr<FileLock> TakeLock(const Root& root, const std::string& path) {
  Place place;
  try {
    place = OpenPlace(root, path);
  } catch (const FileError&) {
    return std::make_unique<FileLock>();  // a missing folder, a folder: every command says so
  }
  Target target;
  {
    const Fd probe(OpenIn(root, path, O_PATH | O_CLOEXEC));
    if (probe.get() >= 0) {
      // Something other than a file is refused by every command; a file this run
      // may not write is only read (or its save refused), which needs no lock.
      if (::fstat(probe.get(), &target.st) != 0 || !S_ISREG(target.st.st_mode)) {
        return std::make_unique<FileLock>();
      }
      target.writable.Attach(OpenIn(root, path, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
      if (target.writable.get() < 0) return std::make_unique<FileLock>();
      target.exists = true;
      target.acl = AccessAcl(target.writable.get());
    }
  }
  const std::string name = HelperName(place.name, ".flashtool-lock");
  // A folder that only takes files would keep every lock file for good.
  bool on_file = target.exists && FolderIsAppendOnly(place.dir.get());
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(kLockWaitMs);
  // Scattered per thread, so that the threads of one host program do not retry in
  // step; no system call.
  std::minstd_rand jitter(
      static_cast<unsigned>(std::hash<std::thread::id>{}(std::this_thread::get_id()) ^
                            static_cast<size_t>(Clock::now().time_since_epoch().count())));
  auto pause = std::chrono::microseconds(500);
  for (;;) {
    Fd fd;
    Attempt attempt = Attempt::kBusy;
    if (on_file) {
      fd.Attach(::dup(target.writable.get()));
      attempt = LockOpenFile(fd.get());
    } else {
      attempt = TryLockFile(place, name, target, fd);
    }
    if (attempt == Attempt::kNoLock) return std::make_unique<FileLock>();
    if (attempt == Attempt::kOnFile) {
      on_file = true;
      continue;
    }
    if (attempt == Attempt::kHeld && (on_file || StillAtName(place.dir.get(), name, fd.get()))) {
      FinishJournal(root, path, place);
      return std::make_unique<HeldLock>(std::move(fd), std::move(place.dir),
                                        on_file ? std::string() : name);
    }
    if (Clock::now() >= deadline) throw FileError(kErrorSharingViolation);
    if (attempt == Attempt::kRetry || attempt == Attempt::kHeld) continue;
    if (LockWait wait; fd.get() >= 0 && wait.Start(fd)) {
      Fd held(wait.WaitUntil(deadline));
      if (held.get() < 0) throw FileError(kErrorSharingViolation);
      if (on_file || StillAtName(place.dir.get(), name, held.get())) {
        FinishJournal(root, path, place);
        return std::make_unique<HeldLock>(std::move(held), std::move(place.dir),
                                          on_file ? std::string() : name);
      }
      continue;
    }
    // A lock file this run may not open (or no thread to wait in): look again
    // after a short, growing pause.
    std::this_thread::sleep_for(std::min<Clock::duration>(
        deadline - Clock::now(), pause + std::chrono::microseconds(jitter() % 1000)));
    pause = std::min(pause * 2, std::chrono::microseconds(50'000));
  }
}

}  // namespace flashtool::posix
