// Fault injection for tests/reliability.py: loaded into flashtool with LD_PRELOAD,
// it makes chosen system calls fail. Each fault is switched on by a variable:
//
//   FLASHTOOL_FAULT_NO_TMPFILE=1     open() or openat() with O_TMPFILE fails with EOPNOTSUPP, as on
//                                    a file system without unnamed temporary files,
//                                    so the save takes its named temporary file
//   The fsync faults below are about flushes of the file saved: fsync() and
//   fdatasync() alike, but not those of a save's journal.
//   FLASHTOOL_FAULT_FSYNC=<errno>    the first fsync() fails with that error
//   FLASHTOOL_FAULT_RENAME=<errno>   rename(), renameat() and renameat2() fail with that
//                                    error
//   FLASHTOOL_FAULT_HANG_AFTER_LOCK=1  the run stops for good once it holds a lock
//                                    (an OFD write lock taken with fcntl) on a file
//                                    with a name (one locked unnamed: once linked in),
//                                    after creating FLASHTOOL_FAULT_HELD_MARK if set
//   FLASHTOOL_FAULT_FSYNC_DELAY_MS=<ms>  fsync() first sleeps that long, so the run
//                                    holds its lock that long (tests/host.py); with
//                                    FLASHTOOL_FAULT_HELD_MARK=<file> it first creates
//                                    that file, telling the test the lock is held
//   FLASHTOOL_FAULT_HANG_AT_FSYNC=<n>  the run stops for good at its n-th fsync()
//                                    (an in-place save: 1 is the file's own, after
//                                    its journal's)
//   FLASHTOOL_FAULT_KILL_AT_STEP=<n>  the run kills itself (SIGKILL) just before its
//                                    n-th step: a call that changes a file or a lock
//                                    (creating open, write, truncate, flush, link,
//                                    unlink, rename, owner, mode, attribute, flags,
//                                    lock); with FLASHTOOL_FAULT_STEP_LOG=<file> the
//                                    step's call is appended to that file first
//   FLASHTOOL_FAULT_SLOW_READ=<name>  read() of a file whose path holds <name> first
//                                    sleeps 3 s (FLASHTOOL_FAULT_SLOW_READ_MS=<ms>: that
//                                    long), as a network share's or FUSE file's may,
//                                    after creating FLASHTOOL_FAULT_HELD_MARK if set
#include <dlfcn.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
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

// One step of the run: at the chosen one, the run dies as `kill -9` would end it.
void Step(const char* call) {
  static int steps = 0;
  const int at = FaultErrno("FLASHTOOL_FAULT_KILL_AT_STEP");
  if (at <= 0 || ++steps != at) return;
  if (const char* log = std::getenv("FLASHTOOL_FAULT_STEP_LOG")) {
    const int fd = ::open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd >= 0) {
      const size_t n = std::strlen(call);
      if (::write(fd, call, n) < 0 || ::write(fd, "\n", 1) < 0) {
      }
      ::close(fd);
    }
  }
  ::kill(::getpid(), SIGKILL);
  for (;;) ::pause();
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
  if ((flags & O_TMPFILE) == O_TMPFILE) Step("openat(O_TMPFILE)");
  if ((flags & O_TMPFILE) != O_TMPFILE && (flags & O_CREAT) != 0) Step("openat(O_CREAT)");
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

namespace {

// Tells the test that the run holds its lock now, by the file it named.
void MarkHeld() {
  const char* mark = std::getenv("FLASHTOOL_FAULT_HELD_MARK");
  if (mark == nullptr) return;
  static const auto next_open = Next<int (*)(const char*, int, ...)>("open");
  const int fd = next_open(mark, O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  if (fd >= 0) ::close(fd);
}

// Whether `fd` is a save's journal (in its lock file, which may have no name the
// kernel shows): the fsync faults leave its flushes alone, they are about the flush
// of the file saved.
bool IsJournal(int fd) {
  char head[14];
  return ::pread(fd, head, sizeof head, 0) == static_cast<ssize_t>(sizeof head) &&
         std::memcmp(head, "flashtool-jrnl", sizeof head) == 0;
}

// The fsync faults, for a flush (fsync or fdatasync) of a file other than a journal.
int FlushWithFaults(int fd, int (*next)(int)) {
  static int calls = 0;
  if (const int n = FaultErrno("FLASHTOOL_FAULT_HANG_AT_FSYNC"); n > 0 && ++calls == n) {
    for (;;) ::pause();
  }
  if (const int ms = FaultErrno("FLASHTOOL_FAULT_FSYNC_DELAY_MS"); ms > 0) {
    MarkHeld();
    const timespec delay{ms / 1000, (ms % 1000) * 1'000'000L};
    ::nanosleep(&delay, nullptr);
  }
  static bool failed_once = false;
  if (const int err = FaultErrno("FLASHTOOL_FAULT_FSYNC"); err != 0 && !failed_once) {
    failed_once = true;
    errno = err;
    return -1;
  }
  return next(fd);
}

}  // namespace

int fsync(int fd) {
  Step("fsync");
  static const auto next = Next<int (*)(int)>("fsync");
  return IsJournal(fd) ? next(fd) : FlushWithFaults(fd, next);
}

namespace {

using FcntlFunction = int (*)(int, int, ...);

bool locked_unnamed = false;

int FcntlWithFaults(FcntlFunction next, int fd, int cmd, void* arg) {
  if (cmd == F_OFD_SETLK || cmd == F_OFD_SETLKW) Step("fcntl(F_OFD_SETLK)");
  const int result = next(fd, cmd, arg);
  if (result == 0 && cmd == F_OFD_SETLK && FaultErrno("FLASHTOOL_FAULT_HANG_AFTER_LOCK") != 0) {
    // A lock on a file not yet linked in is held once the link is made.
    struct stat st {};
    locked_unnamed = ::fstat(fd, &st) == 0 && st.st_nlink == 0;
    if (!locked_unnamed) {
      MarkHeld();
      for (;;) ::pause();
    }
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

int fdatasync(int fd) {
  Step("fdatasync");
  static const auto next = Next<int (*)(int)>("fdatasync");
  return IsJournal(fd) ? next(fd) : FlushWithFaults(fd, next);
}

int ftruncate(int fd, off_t length) noexcept {
  Step("ftruncate");
  return Next<int (*)(int, off_t)>("ftruncate")(fd, length);
}

int ftruncate64(int fd, off_t length) noexcept {
  Step("ftruncate");
  return Next<int (*)(int, off_t)>("ftruncate64")(fd, length);
}

ssize_t pwrite(int fd, const void* data, size_t n, off_t offset) {
  Step("pwrite");
  return Next<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite")(fd, data, n, offset);
}

ssize_t pwrite64(int fd, const void* data, size_t n, off_t offset) {
  Step("pwrite");
  return Next<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite64")(fd, data, n, offset);
}

int fchown(int fd, uid_t owner, gid_t group) noexcept {
  Step("fchown");
  return Next<int (*)(int, uid_t, gid_t)>("fchown")(fd, owner, group);
}

int fchmod(int fd, mode_t mode) noexcept {
  Step("fchmod");
  return Next<int (*)(int, mode_t)>("fchmod")(fd, mode);
}

int fsetxattr(int fd, const char* name, const void* value, size_t size, int flags) noexcept {
  Step("fsetxattr");
  return Next<int (*)(int, const char*, const void*, size_t, int)>("fsetxattr")(fd, name, value,
                                                                                size, flags);
}

int fremovexattr(int fd, const char* name) noexcept {
  Step("fremovexattr");
  return Next<int (*)(int, const char*)>("fremovexattr")(fd, name);
}

int linkat(int from_dir, const char* from, int to_dir, const char* to, int flags) noexcept {
  Step("linkat");
  const int result = Next<int (*)(int, const char*, int, const char*, int)>("linkat")(
      from_dir, from, to_dir, to, flags);
  if (result == 0 && locked_unnamed) {
    MarkHeld();
    for (;;) ::pause();
  }
  return result;
}

int unlinkat(int dir, const char* path, int flags) noexcept {
  Step("unlinkat");
  return Next<int (*)(int, const char*, int)>("unlinkat")(dir, path, flags);
}

int flock(int fd, int operation) noexcept {
  Step("flock");
  return Next<int (*)(int, int)>("flock")(fd, operation);
}

int ioctl(int fd, unsigned long request, ...) noexcept {
  va_list args;
  va_start(args, request);
  void* arg = va_arg(args, void*);
  va_end(args);
  if (request == FS_IOC_SETFLAGS) Step("ioctl(FS_IOC_SETFLAGS)");
  return Next<int (*)(int, unsigned long, void*)>("ioctl")(fd, request, arg);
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
        MarkHeld();
        const int ms = FaultErrno("FLASHTOOL_FAULT_SLOW_READ_MS");
        const struct timespec pause = {ms > 0 ? ms / 1000 : 3, ms > 0 ? (ms % 1000) * 1000000L : 0};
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
  Step("renameat");
  if (const int err = FaultErrno("FLASHTOOL_FAULT_RENAME"); err != 0) {
    errno = err;
    return -1;
  }
  static const auto next = Next<int (*)(int, const char*, int, const char*)>("renameat");
  return next(from_dir, from, to_dir, to);
}

int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned flags) noexcept {
  Step("renameat2");
  if (const int err = FaultErrno("FLASHTOOL_FAULT_RENAME"); err != 0) {
    errno = err;
    return -1;
  }
  static const auto next = Next<int (*)(int, const char*, int, const char*, unsigned)>("renameat2");
  return next(from_dir, from, to_dir, to, flags);
}

}  // extern "C"
