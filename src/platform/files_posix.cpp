#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <system_error>
#include <thread>
#include <utility>

#include "base/errors.h"
#include "platform/errno_map.h"
#include "platform/files.h"

namespace flashtool {
namespace {

// Hops through symbolic links before a path counts as a loop, as in the kernel.
constexpr int kMaxLinkHops = 40;

// Paths are used as given: relative ones start at the working directory, which the
// kernel resolves however deep it is.
std::string ParentDir(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// `path` up to and including its last slash; empty for a bare name.
std::string DirPrefix(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

bool IsDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A missing file and a missing folder on the way to it are different errors.
[[noreturn]] void ThrowFileError(int err, const std::string& path) {
  if (err == ENOENT && !IsDirectory(ParentDir(path))) throw FileError(kErrorPathNotFound);
  throw FileError(WindowsErrorCode(err));
}

// A FIFO, socket or device where a file should be is refused like a folder: it is
// never waited on, read or replaced.
[[noreturn]] void ThrowNotAFile() { throw FileError(kErrorAccessDenied); }

// The file that a save replaces: where `path` is a symbolic link, the file it leads
// to (which need not exist yet), so that the link stays and its target gets the new
// content. Only links at the end of the path are followed here; folders on the way
// are the kernel's business.
std::string ResolveLinks(std::string path) {
  char target[4096];
  for (int hop = 0; hop <= kMaxLinkHops; ++hop) {
    const ssize_t n = ::readlink(path.c_str(), target, sizeof target);
    if (n < 0) {
      // Not a link, or nothing there: the path itself is the file, and what is wrong
      // with it is for the operation on it to report.
      if (errno == EINVAL || errno == ENOENT || errno == ENOTDIR || errno == ENAMETOOLONG) {
        return path;
      }
      ThrowFileError(errno, path);
    }
    if (static_cast<size_t>(n) == sizeof target) throw FileError(kErrorFilenameTooLong);
    const std::string_view link(target, static_cast<size_t>(n));
    path = link.front() == '/' ? std::string(link) : DirPrefix(path) + std::string(link);
  }
  throw FileError(WindowsErrorCode(ELOOP));
}

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Reset(); }
  int get() const { return fd_; }
  int Release() { return std::exchange(fd_, -1); }
  void Attach(int fd) {
    Reset();
    fd_ = fd;
  }
  void Reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // Closes and reports the close's own error, which can be a deferred write error.
  int Close() {
    const int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0 ? 0 : errno;
  }

 private:
  int fd_;
};

int WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), std::min<size_t>(data.size(), 1u << 30));
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

// The permission bits 0-7 of one class (owner 6, group 3, others 0).
constexpr unsigned ClassBits(mode_t mode, int shift) { return (mode >> shift) & 7u; }

// What this process may do with the file at `path`, as owner-class bits (rwx).
unsigned OwnRights(const std::string& path) {
  unsigned rights = 0;
  if (::faccessat(AT_FDCWD, path.c_str(), R_OK, AT_EACCESS) == 0) rights |= 4;
  if (::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) == 0) rights |= 2;
  if (::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0) rights |= 1;
  return rights;
}

// Reads an extended attribute or the list of their names whole; false when there
// is none (it went away meanwhile, or the file system has none).
template <typename Get>
bool ReadAttribute(Get get, std::string& value) {
  for (;;) {
    ssize_t n = get(nullptr, 0);
    if (n > 0) {
      value.resize(static_cast<size_t>(n));
      n = get(value.data(), value.size());
    }
    if (n >= 0) {
      value.resize(static_cast<size_t>(n));
      return true;
    }
    if (errno == ENODATA || errno == ENOTSUP) return false;
    if (errno != ERANGE) throw FileError(WindowsErrorCode(errno));
  }
}

// The new content of a file, written beside it before it replaces it. The
// temporary file is always one this run created: unnamed (O_TMPFILE) until it is
// complete, so that a run killed while writing leaves nothing behind, or, where the
// file system or a missing /proc does not allow that, a new file under a fixed
// hidden name, created exclusively after any file of that name is removed.
class TempFile {
 public:
  TempFile(const std::string& target, bool named)
      : target_(target), name_(TempName(target)), named_(named) {}
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    fd_.Reset();
    if (linked_) ::unlink(name_.c_str());
  }

  // False when no unnamed file can be had here, so a named one must be used.
  bool Create() {
    constexpr mode_t kNewFileMode = 0666;  // less the umask, as for any new file
    if (!named_) {
#ifdef O_TMPFILE
      fd_.Attach(
          ::open(ParentDir(target_).c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, kNewFileMode));
      if (fd_.get() >= 0) return true;
      if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) Fail(errno);
#endif
      return false;
    }
    constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    fd_.Attach(::open(name_.c_str(), kFlags, kNewFileMode));
    if (fd_.get() < 0 && errno == EEXIST) {
      // Left by a run that was killed, or put there by someone else: removing the
      // name harms no file, and the new one is then ours alone.
      if (::unlink(name_.c_str()) != 0 && errno != ENOENT) Fail(errno);
      fd_.Attach(::open(name_.c_str(), kFlags, kNewFileMode));
    }
    if (fd_.get() < 0) Fail(errno);
    linked_ = true;
    return true;
  }

  // Gives the new file what the old one had: owner and group where this run may set
  // them, permission bits, ACLs and other extended attributes. Where that would let
  // anyone do more with the new file than with the old one, the save is refused.
  void KeepAttributesOf(const struct stat& old, int old_flags) {
    const int fd = fd_.get();
    bool owner_kept = true;
    bool group_kept = true;
    if (::fchown(fd, old.st_uid, old.st_gid) != 0) {
      // Only a privileged run may give a file away; any owner may choose one of its
      // own groups.
      owner_kept = ::geteuid() == old.st_uid;
      group_kept = ::fchown(fd, static_cast<uid_t>(-1), old.st_gid) == 0;
    }
    mode_t mode = old.st_mode & 07777;
    const unsigned owner = ClassBits(mode, 6);
    const unsigned group = ClassBits(mode, 3);
    const unsigned others = ClassBits(mode, 0);
    if (!owner_kept) {
      // This run's user becomes the owner and must not gain by it; the old owner
      // falls into the group or the others and must not gain by that either.
      if ((owner & ~OwnRights(target_)) != 0 || ((group | others) & ~owner) != 0) Refuse();
      mode &= ~static_cast<mode_t>(S_ISUID);
    }
    if (!group_kept) {
      // Another group's members would get the group's rights instead of the others'.
      if ((group & ~others) != 0) Refuse();
      mode &= ~static_cast<mode_t>(S_ISGID);
    }
    const std::string names = AttributeNames();
    // A new file takes the folder's default ACL, which may give more than the old
    // file's permission bits did; it keeps only the old file's own ACL.
    if (!HasName(names, kAccessAcl) && ::fremovexattr(fd, kAccessAcl) != 0 && errno != ENODATA &&
        errno != ENOTSUP) {
      Fail(errno);
    }
    if (::fchmod(fd, mode) != 0) Fail(errno);
    CopyExtendedAttributes(names);
    KeepFlags(old_flags);
  }

  void Write(std::span<const std::string_view> parts) {
    for (std::string_view part : parts) {
      if (int err = WriteAll(fd_.get(), part)) Fail(err);
    }
  }

  // False when the unnamed file cannot be given a name (no /proc): nothing has
  // changed, and the save starts over with a named file.
  bool Commit() {
    if (::fsync(fd_.get()) != 0) Fail(errno);
    if (!linked_ && !GiveName()) return false;
    if (int err = fd_.Close()) Fail(err);
    if (::rename(name_.c_str(), target_.c_str()) != 0) Fail(errno);
    linked_ = false;
    // The folder is not flushed after the rename: the file holds its old or its new
    // content whatever happens, and the rename reaches the disk with the file
    // system's next commit. Forcing that commit here costs a second disk flush per
    // run, which doubles a run's time while the disk is busy.
    return true;
  }

 private:
  static std::string TempName(const std::string& target) {
    const std::string dir = DirPrefix(target);
    const std::string base = target.substr(dir.size()).substr(0, 200);
    return dir + "." + base + ".flashtool-tmp";
  }

  // ACLs are the extended attributes system.posix_acl_*, so one copy keeps them with
  // the user's own attributes; an ACL set on the new file also sets its group bits.
  static constexpr const char* kAccessAcl = "system.posix_acl_access";

  // The names of the old file's extended attributes, each ended by a NUL.
  std::string AttributeNames() const {
    const char* from = target_.c_str();
    std::string names;
    ReadAttribute([&](char* buf, size_t n) { return ::llistxattr(from, buf, n); }, names);
    return names;
  }

  static bool HasName(const std::string& names, std::string_view name) {
    for (size_t at = 0; at < names.size(); at += std::strlen(names.c_str() + at) + 1) {
      if (name == names.c_str() + at) return true;
    }
    return false;
  }

  void CopyExtendedAttributes(const std::string& names) {
    const char* from = target_.c_str();
    std::string value;
    std::string present;
    for (size_t at = 0; at < names.size(); at += std::strlen(names.c_str() + at) + 1) {
      const char* name = names.c_str() + at;
      if (!ReadAttribute([&](char* buf, size_t n) { return ::lgetxattr(from, name, buf, n); },
                         value)) {
        continue;
      }
      // One the system already gave the new file (a security label) is left alone.
      const int fd = fd_.get();
      if (ReadAttribute([&](char* buf, size_t n) { return ::fgetxattr(fd, name, buf, n); },
                        present) &&
          present == value) {
        continue;
      }
      if (::fsetxattr(fd, name, value.data(), value.size(), 0) != 0) Fail(errno);
    }
  }

  // The file attributes that chattr sets and a new file can take (compression,
  // no dump, no atime updates, synchronous writes, no copy on write while empty).
  // Immutable and append-only files are never replaced: the rename is refused.
  void KeepFlags(int old_flags) {
    constexpr int kKept = FS_COMPR_FL | FS_NODUMP_FL | FS_NOATIME_FL | FS_SYNC_FL | FS_NOCOW_FL;
    if ((old_flags & kKept) == 0) return;
    int flags = 0;
    if (::ioctl(fd_.get(), FS_IOC_GETFLAGS, &flags) != 0) Fail(errno);
    const int wanted = (flags & ~kKept) | (old_flags & kKept);
    if (wanted != flags && ::ioctl(fd_.get(), FS_IOC_SETFLAGS, &wanted) != 0) Fail(errno);
  }

  bool GiveName() {
    const std::string proc = "/proc/self/fd/" + std::to_string(fd_.get());
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (::linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, name_.c_str(), AT_SYMLINK_FOLLOW) == 0) {
        linked_ = true;
        return true;
      }
      if (errno == ENOENT && IsDirectory(ParentDir(target_)) && !IsDirectory("/proc/self/fd")) {
        return false;
      }
      if (errno != EEXIST) Fail(errno);
      ::unlink(name_.c_str());  // left by a run that was killed: ours to replace
    }
    Fail(EEXIST);
  }

  [[noreturn]] void Fail(int err) { ThrowFileError(err, target_); }
  [[noreturn]] static void Refuse() { throw FileError(kErrorAccessDenied); }

  std::string target_;
  std::string name_;
  bool named_;
  Fd fd_;
  bool linked_ = false;
};

// Held as an OFD write lock on a hidden lock file beside the file: per file, tied to
// an open file description (so threads of one process exclude each other too), only
// to be had through a descriptor opened for writing, and dropped by the kernel when
// the process ends. The holder removes the file before it lets go; a run that gets
// the lock on a file no longer at the path starts over.
class LockFileLock : public FileLock {
 public:
  LockFileLock(std::string name, int fd) : name_(std::move(name)), fd_(fd) {}
  ~LockFileLock() override { ::unlink(name_.c_str()); }

 private:
  std::string name_;
  Fd fd_;
};

enum class LockAttempt { kHeld, kBusy, kRetry, kNoLockNeeded };

// The lock file's permission bits are the list's write bits and nothing else: who
// may not change the list cannot open it for writing, so cannot take the lock, and
// nobody can open it for reading.
void SetLockFileMode(int fd, const std::string& target) {
  struct stat list {};
  mode_t mode = S_IWUSR;
  if (::stat(target.c_str(), &list) == 0) {
    mode |= list.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH);
    if ((mode & S_IWGRP) != 0 && ::fchown(fd, static_cast<uid_t>(-1), list.st_gid) != 0 &&
        (mode & S_IWOTH) == 0) {
      mode &= ~static_cast<mode_t>(S_IWGRP);  // another group than the list's must not get the lock
    }
  }
  ::fchmod(fd, mode);
}

struct flock WholeFileWriteLock() {
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  return lock;
}

// Whether the lock file open as `fd` is still the one at `name`: its holder removes it
// before letting go, so a run that gets the lock on a removed file starts over.
bool StillAtPath(const std::string& name, int fd, const std::string& target) {
  struct stat held {};
  if (::fstat(fd, &held) != 0) ThrowFileError(errno, target);
  // Lock files are only ever created and removed, never renamed: one with a single
  // name that has not been removed is the one at the path.
  if (held.st_nlink == 0) return false;
  if (held.st_nlink == 1) return true;
  struct stat now {};
  return ::lstat(name.c_str(), &now) == 0 && now.st_ino == held.st_ino && now.st_dev == held.st_dev;
}

// Tries once to take the lock; on kBusy `fd` holds the busy lock file when this run
// could open it.
LockAttempt TryLock(const std::string& name, const std::string& target, Fd& fd) {
  fd.Attach(::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IWUSR));
  if (fd.get() >= 0) {
    SetLockFileMode(fd.get(), target);
  } else if (errno == EEXIST) {
    fd.Attach(::open(name.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) {
      if (errno == ENOENT) return LockAttempt::kRetry;  // released just now
      // One that this run may not open belongs to another user's run; it is gone
      // when that run ends.
      if (errno == EACCES || errno == EPERM) return LockAttempt::kBusy;
      ThrowFileError(errno, target);
    }
  } else {
    // No lock file can be made where this run can write nothing (a missing or
    // read-only folder): the command's own file operation reports that, and a run
    // that only reads needs no lock.
    if (errno == ENOENT || errno == ENOTDIR || errno == EACCES || errno == EPERM ||
        errno == EROFS) {
      return LockAttempt::kNoLockNeeded;
    }
    ThrowFileError(errno, target);
  }
  struct flock lock = WholeFileWriteLock();
  if (::fcntl(fd.get(), F_OFD_SETLK, &lock) != 0) {
    if (errno == EAGAIN || errno == EACCES || errno == EINTR) return LockAttempt::kBusy;
    ThrowFileError(errno, target);
  }
  return StillAtPath(name, fd.get(), target) ? LockAttempt::kHeld : LockAttempt::kRetry;
}

// Waits for the lock on an open lock file in a thread of its own, blocked in
// F_OFD_SETLKW, so that the kernel hands the lock over the moment its holder lets go
// or dies; the run waits for that thread only until its deadline (no signal is
// needed to end the wait, so threads of a host program can wait side by side). A
// thread given up at the deadline takes the lock when it comes free and lets go of
// it at once.
class LockWait {
 public:
  // Starts waiting through `fd`, which passes to the wait; false (and `fd` kept)
  // when no thread can be started.
  bool Start(Fd& fd) {
    state_->fd = fd.get();
    try {
      std::thread([state = state_] {
        struct flock lock = WholeFileWriteLock();
        int err = 0;
        while (::fcntl(state->fd, F_OFD_SETLKW, &lock) != 0) {
          if (errno != EINTR) {
            err = errno;
            break;
          }
        }
        const std::lock_guard guard(state->mutex);
        state->err = err;
        state->done = true;
        if (state->abandoned) ::close(state->fd);
        state->changed.notify_all();
      }).detach();
    } catch (const std::system_error&) {
      return false;
    }
    fd.Release();
    return true;
  }

  // The lock file's descriptor, now holding the lock, once the lock is had; -1 when
  // `deadline` came first. Throws FileError when waiting failed.
  template <typename TimePoint>
  int WaitUntil(TimePoint deadline, const std::string& target) {
    std::unique_lock guard(state_->mutex);
    if (!state_->changed.wait_until(guard, deadline, [&] { return state_->done; })) {
      state_->abandoned = true;
      return -1;
    }
    if (state_->err != 0) {
      ::close(state_->fd);
      ThrowFileError(state_->err, target);
    }
    return state_->fd;
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    int fd = -1;
    int err = 0;
    bool done = false;
    bool abandoned = false;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

class PosixFileSystem : public FileSystem {
 public:
  bool FileExists(const std::string& path) override {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
      // A name too long to be a file names none.
      if (errno == ENOENT || errno == ENOTDIR || errno == ENAMETOOLONG) return false;
      ThrowFileError(errno, path);
    }
    if (S_ISDIR(st.st_mode)) return false;
    if (!S_ISREG(st.st_mode)) ThrowNotAFile();
    return true;
  }

  std::string ReadFile(const std::string& path, size_t line_limit) override {
    // Opened without waiting, so that a FIFO is refused instead of blocking.
    Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (fd.get() < 0) {
      if (errno == ENXIO) ThrowNotAFile();  // a socket
      ThrowFileError(errno, path);
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) ThrowFileError(errno, path);
    if (!S_ISREG(st.st_mode)) ThrowNotAFile();
    // One byte beyond the size, so that the read finding the end has room and the
    // buffer only grows when the file grew while being read. With a line limit a
    // large file is read in pieces, and only as far as the lines go.
    constexpr size_t kPiece = 64 * 1024;
    const size_t size = st.st_size > 0 ? static_cast<size_t>(st.st_size) + 1 : 4096;
    std::string content;
    content.resize(line_limit == kWholeFile ? size : std::min(size, kPiece));
    size_t used = 0;
    size_t lines = 0;
    for (;;) {
      if (used == content.size()) content.resize(content.size() * 2);
      const ssize_t n = ::read(fd.get(), content.data() + used, content.size() - used);
      if (n < 0) {
        if (errno == EINTR) continue;
        ThrowFileError(errno, path);
      }
      if (n == 0) break;
      const char* piece = content.data() + used;
      used += static_cast<size_t>(n);
      if (line_limit != kWholeFile &&
          EnoughLines(piece, static_cast<size_t>(n), line_limit, lines)) {
        break;
      }
    }
    content.resize(used);
    if (int err = fd.Close()) ThrowFileError(err, path);
    return content;
  }

  void SaveFile(const std::string& path, std::span<const std::string_view> parts) override {
    const std::string target = ResolveLinks(path);
    struct stat st {};
    const bool exists = ::lstat(target.c_str(), &st) == 0;
    if (!exists && errno != ENOENT) ThrowFileError(errno, target);
    if (exists && !S_ISREG(st.st_mode)) ThrowNotAFile();
    // Renaming over a file needs only the folder's write permission; a file that this
    // run may not write is refused as opening it for writing would be.
    if (exists && ::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0) {
      ThrowFileError(errno, target);
    }
    const int flags = exists ? FlagsOf(target) : 0;
    for (bool named : {false, true}) {
      TempFile temp(target, named);
      if (!temp.Create()) continue;
      if (exists) temp.KeepAttributesOf(st, flags);
      temp.Write(parts);
      if (temp.Commit()) return;
    }
  }

  // The chattr flags of a file, where this run may read it and its file system has
  // them; 0 otherwise.
  static int FlagsOf(const std::string& path) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
    int flags = 0;
    if (fd.get() < 0 || ::ioctl(fd.get(), FS_IOC_GETFLAGS, &flags) != 0) return 0;
    return flags;
  }

  std::unique_ptr<FileLock> Lock(const std::string& path) override {
    const std::string target = ResolveLinks(path);
    const std::string dir = DirPrefix(target);
    const std::string base = target.substr(dir.size());
    // A folder has no lock of its own; every command refuses it anyway.
    if (base.empty() || base == "." || base == "..") return std::make_unique<FileLock>();
    const std::string name = dir + "." + base.substr(0, 200) + ".flashtool-lock";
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
      const LockAttempt attempt = TryLock(name, target, fd);
      if (attempt == LockAttempt::kHeld) return std::make_unique<LockFileLock>(name, fd.Release());
      if (attempt == LockAttempt::kNoLockNeeded) return std::make_unique<FileLock>();
      if (Clock::now() >= deadline) throw FileError(kErrorSharingViolation);
      if (attempt == LockAttempt::kRetry) continue;
      if (LockWait wait; fd.get() >= 0 && wait.Start(fd)) {
        Fd held(wait.WaitUntil(deadline, target));
        if (held.get() < 0) throw FileError(kErrorSharingViolation);
        if (StillAtPath(name, held.get(), target)) {
          return std::make_unique<LockFileLock>(name, held.Release());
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

 private:
  // Counts line ends (CR) in a piece just read; true once `limit` of them or a
  // Ctrl+Z, which ends the text, have been read.
  static bool EnoughLines(const char* piece, size_t n, size_t limit, size_t& lines) {
    const char* end = piece + n;
    if (std::memchr(piece, '\x1a', n) != nullptr) return true;
    for (const char* p = piece;
         (p = static_cast<const char*>(std::memchr(p, '\r', static_cast<size_t>(end - p)))) !=
         nullptr;
         ++p) {
      if (++lines >= limit) return true;
    }
    return false;
  }
};

}  // namespace

FileSystem& DiskFileSystem() {
  static PosixFileSystem fs;
  return fs;
}

std::string CurrentWorkDir() {
  // Only shown to the user: a working directory that is gone or too deep to name
  // shows as nothing, and the files are still found relative to it.
  std::string dir(256, '\0');
  while (::getcwd(dir.data(), dir.size()) == nullptr) {
    if (errno != ERANGE || dir.size() >= (1u << 20)) return {};
    dir.resize(dir.size() * 2);
  }
  dir.resize(dir.find('\0'));
  if (dir.empty() || dir[0] != '/') return {};  // "(unreachable)/..." from some kernels
  if (dir.back() != '/') dir.push_back('/');
  return dir;
}

std::string NativeFileName(std::string file_name) {
  std::replace(file_name.begin(), file_name.end(), '\\', '/');
  // FILE is a name in the working directory: leading slashes do not lead to the root.
  const size_t start = file_name.find_first_not_of('/');
  // No name at all names the working directory itself, which is refused as a folder.
  if (start == std::string::npos) return ".";
  return file_name.substr(start);
}

}  // namespace flashtool
