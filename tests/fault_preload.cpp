// Fault injection for tests/reliability.py: loaded into flashtool with LD_PRELOAD,
// it makes chosen system calls fail. Each fault is switched on by a variable:
//
//   FLASHTOOL_FAULT_NO_TMPFILE=1     open() or openat() with O_TMPFILE fails with EOPNOTSUPP, as on
//                                    a file system without unnamed temporary files,
//                                    so the save takes its named temporary file
//   FLASHTOOL_FAULT_FSYNC=<errno>    the first fsync() fails with that error
//   FLASHTOOL_FAULT_RENAME=<errno>   rename(), renameat() and renameat2() fail with that
//                                    error
//   FLASHTOOL_FAULT_HANG_AFTER_LOCK=1  the run stops for good once it holds a lock
//                                    (an OFD write lock taken with fcntl)
//   FLASHTOOL_FAULT_FSYNC_DELAY_MS=<ms>  fsync() first sleeps that long, so the run
//                                    holds its lock that long (tests/host.py)
//   FLASHTOOL_FAULT_HANG_AT_FSYNC=<n>  the run stops for good at its n-th fsync()
//                                    (an in-place save: 1 is the journal's, 2 the
//                                    file's own)
//   FLASHTOOL_FAULT_SLOW_READ=<name>  read() of a file whose path holds <name> first
//                                    sleeps 3 s, as a network share's or FUSE file's may
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

int FaultErrno(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? 0 : std::atoi(value);
}

template <typename Function>
Function Next(const char* name) {
  return reinterpret_cast<Function>(::dlsym(RTLD_NEXT, name));
}

using OpenFunction = int (*)(const char*, int, ...);

int OpenWithFaults(OpenFunction next, const char* path, int flags, mode_t mode) {
  if ((flags & O_TMPFILE) == O_TMPFILE && FaultErrno("FLASHTOOL_FAULT_NO_TMPFILE") != 0) {
    errno = EOPNOTSUPP;
    return -1;
  }
  return next(path, flags, mode);
}

mode_t ModeArgument(int flags, va_list args) {
  const bool has_mode = (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
  return has_mode ? static_cast<mode_t>(va_arg(args, unsigned int)) : 0;
}

}  // namespace

extern "C" {

int open(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = ModeArgument(flags, args);
  va_end(args);
  static const OpenFunction next = Next<OpenFunction>("open");
  return OpenWithFaults(next, path, flags, mode);
}

int open64(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = ModeArgument(flags, args);
  va_end(args);
  static const OpenFunction next = Next<OpenFunction>("open64");
  return OpenWithFaults(next, path, flags, mode);
}

using OpenatFunction = int (*)(int, const char*, int, ...);

// Without unnamed temporary files, as on file systems that have none.
static int OpenatWithFaults(OpenatFunction next, int dir, const char* path, int flags,
                            mode_t mode) {
  if ((flags & O_TMPFILE) == O_TMPFILE && FaultErrno("FLASHTOOL_FAULT_NO_TMPFILE") != 0) {
    errno = EOPNOTSUPP;
    return -1;
  }
  return next(dir, path, flags, mode);
}

int openat(int dir, const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = ModeArgument(flags, args);
  va_end(args);
  static const auto next = Next<OpenatFunction>("openat");
  return OpenatWithFaults(next, dir, path, flags, mode);
}

int openat64(int dir, const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = ModeArgument(flags, args);
  va_end(args);
  static const auto next = Next<OpenatFunction>("openat64");
  return OpenatWithFaults(next, dir, path, flags, mode);
}

int fsync(int fd) {
  static int calls = 0;
  if (const int n = FaultErrno("FLASHTOOL_FAULT_HANG_AT_FSYNC"); n > 0 && ++calls == n) {
    for (;;) ::pause();
  }
  if (const int ms = FaultErrno("FLASHTOOL_FAULT_FSYNC_DELAY_MS"); ms > 0) {
    const timespec delay{ms / 1000, (ms % 1000) * 1'000'000L};
    ::nanosleep(&delay, nullptr);
  }
  static bool failed_once = false;
  if (const int err = FaultErrno("FLASHTOOL_FAULT_FSYNC"); err != 0 && !failed_once) {
    failed_once = true;
    errno = err;
    return -1;
  }
  static const auto next = Next<int (*)(int)>("fsync");
  return next(fd);
}

namespace {

using FcntlFunction = int (*)(int, int, ...);

int FcntlWithFaults(FcntlFunction next, int fd, int cmd, void* arg) {
  const int result = next(fd, cmd, arg);
  if (result == 0 && cmd == F_OFD_SETLK && FaultErrno("FLASHTOOL_FAULT_HANG_AFTER_LOCK") != 0) {
    for (;;) ::pause();
  }
  return result;
}

}  // namespace

// Every fcntl command that flashtool uses takes a pointer or nothing.
int fcntl(int fd, int cmd, ...) {
  va_list args;
  va_start(args, cmd);
  void* arg = va_arg(args, void*);
  va_end(args);
  static const auto next = Next<FcntlFunction>("fcntl");
  return FcntlWithFaults(next, fd, cmd, arg);
}

int fcntl64(int fd, int cmd, ...) {
  va_list args;
  va_start(args, cmd);
  void* arg = va_arg(args, void*);
  va_end(args);
  static const auto next = Next<FcntlFunction>("fcntl64");
  return FcntlWithFaults(next, fd, cmd, arg);
}

ssize_t read(int fd, void* buffer, size_t n) {
  static const auto next = Next<ssize_t (*)(int, void*, size_t)>("read");
  if (const char* slow = std::getenv("FLASHTOOL_FAULT_SLOW_READ"); slow != nullptr && *slow) {
    char link[64];
    char path[4096];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t length = ::readlink(link, path, sizeof path - 1);
    if (length > 0) {
      path[length] = '\0';
      if (std::strstr(path, slow) != nullptr) {
        const struct timespec pause = {3, 0};
        ::nanosleep(&pause, nullptr);
      }
    }
  }
  return next(fd, buffer, n);
}

int rename(const char* from, const char* to) noexcept {
  if (const int err = FaultErrno("FLASHTOOL_FAULT_RENAME"); err != 0) {
    errno = err;
    return -1;
  }
  static const auto next = Next<int (*)(const char*, const char*)>("rename");
  return next(from, to);
}

int renameat(int from_dir, const char* from, int to_dir, const char* to) noexcept {
  if (const int err = FaultErrno("FLASHTOOL_FAULT_RENAME"); err != 0) {
    errno = err;
    return -1;
  }
  static const auto next = Next<int (*)(int, const char*, int, const char*)>("renameat");
  return next(from_dir, from, to_dir, to);
}

int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned flags) noexcept {
  if (const int err = FaultErrno("FLASHTOOL_FAULT_RENAME"); err != 0) {
    errno = err;
    return -1;
  }
  static const auto next = Next<int (*)(int, const char*, int, const char*, unsigned)>("renameat2");
  return next(from_dir, from, to_dir, to, flags);
}

}  // extern "C"
