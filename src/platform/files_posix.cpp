#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <random>
#include <thread>

#include "platform/errno_map.h"
#include "base/errors.h"
#include "platform/files.h"

namespace flashtool {

int WindowsErrorCode(int posix_errno) {
  struct Mapping {
    int posix;
    int windows;
  };
  static constexpr Mapping kTable[] = {
      {ENOENT, kErrorFileNotFound},
      {ENOTDIR, kErrorPathNotFound},
      {EMFILE, kErrorTooManyOpenFiles},
      {ENFILE, kErrorTooManyOpenFiles},
      {EACCES, kErrorAccessDenied},
      {EPERM, kErrorAccessDenied},
      {EISDIR, kErrorAccessDenied},
      {EROFS, kErrorAccessDenied},
      {EWOULDBLOCK, kErrorSharingViolation},
      {ETXTBSY, kErrorSharingViolation},
      {ENOSPC, kErrorDiskFull},
      {EDQUOT, kErrorDiskFull},
      {ENAMETOOLONG, kErrorFilenameTooLong},
      {EBADF, 6},     // ERROR_INVALID_HANDLE
      {ENOMEM, 8},    // ERROR_NOT_ENOUGH_MEMORY
      {EXDEV, 17},    // ERROR_NOT_SAME_DEVICE
      {ENXIO, 21},    // ERROR_NOT_READY
      {ENODEV, 21},   // ERROR_NOT_READY
      {EEXIST, 80},   // ERROR_FILE_EXISTS
      {EINVAL, 87},   // ERROR_INVALID_PARAMETER
      {EBUSY, 170},   // ERROR_BUSY
      {EFBIG, 223},   // ERROR_FILE_TOO_LARGE
      {EIO, 1117},    // ERROR_IO_DEVICE
      {ELOOP, 1921},  // ERROR_CANT_RESOLVE_FILENAME
  };
  for (const Mapping& m : kTable) {
    if (m.posix == posix_errno) return m.windows;
  }
  return 31;  // ERROR_GEN_FAILURE
}

namespace {

std::string ParentDir(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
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

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Reset(); }
  int get() const { return fd_; }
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

// The new content of a file, written beside it before it replaces it. Where the
// file system allows, the temporary file has no name until it is complete, so a
// run killed while writing leaves nothing behind; otherwise it has one fixed name
// per target, which only the holder of the folder's lock writes and which the
// next run reuses.
class TempFile {
 public:
  explicit TempFile(const std::string& target)
      : target_(target), dir_(ParentDir(target)), name_(TempName(target)) {}
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    fd_.Reset();
    if (named_) ::unlink(name_.c_str());
  }

  void Create(mode_t mode) {
#ifdef O_TMPFILE
    // An unnamed file gets its name through /proc, which a chroot may not have.
    if (::access("/proc/self/fd", X_OK) == 0) {
      fd_.Attach(::open(dir_.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, mode));
      if (fd_.get() >= 0) return;
      if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) Fail(errno);
    }
#endif
    named_ = true;
    fd_.Attach(::open(name_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode));
    if (fd_.get() < 0) Fail(errno);
  }

  void Write(std::span<const std::string_view> parts) {
    for (std::string_view part : parts) {
      if (int err = WriteAll(fd_.get(), part)) Fail(err);
    }
  }

  void KeepAttributesOf(const struct stat& st) {
    if (::fchmod(fd_.get(), st.st_mode & 07777) != 0) Fail(errno);
    // Keeping the owner only works with the right to change it; that is no error.
    [[maybe_unused]] int ignored = ::fchown(fd_.get(), st.st_uid, st.st_gid);
  }

  void Commit() {
    if (::fsync(fd_.get()) != 0) Fail(errno);
    if (!named_) GiveName();
    if (int err = fd_.Close()) Fail(err);
    if (::rename(name_.c_str(), target_.c_str()) != 0) Fail(errno);
    named_ = false;
    // The folder is not flushed after the rename: the file holds its old or its new
    // content whatever happens, and the rename reaches the disk with the file
    // system's next commit. Forcing that commit here costs a second disk flush per
    // run, which doubles a run's time while the disk is busy.
  }

 private:
  static std::string TempName(const std::string& target) {
    const size_t slash = target.rfind('/');
    const std::string dir = slash == std::string::npos ? "" : target.substr(0, slash + 1);
    const std::string base = target.substr(dir.size()).substr(0, 200);
    return dir + "." + base + ".flashtool-tmp";
  }

  void GiveName() {
    const std::string proc = "/proc/self/fd/" + std::to_string(fd_.get());
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (::linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, name_.c_str(), AT_SYMLINK_FOLLOW) == 0) {
        named_ = true;
        return;
      }
      if (errno != EEXIST) Fail(errno);
      ::unlink(name_.c_str());  // left by a run that was killed: ours to replace
    }
    Fail(EEXIST);
  }

  [[noreturn]] void Fail(int err) { ThrowFileError(err, target_); }

  std::string target_;
  std::string dir_;
  std::string name_;
  Fd fd_;
  bool named_ = false;
};

class FolderLock : public FileLock {
 public:
  explicit FolderLock(int fd) : fd_(fd) {}

 private:
  Fd fd_;
};

class PosixFileSystem : public FileSystem {
 public:
  bool FileExists(const std::string& path) override {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
  }

  std::string ReadFile(const std::string& path, size_t /*line_limit*/) override {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) ThrowFileError(errno, path);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) ThrowFileError(errno, path);
    if (S_ISDIR(st.st_mode)) throw FileError(kErrorAccessDenied);
    // One byte beyond the size, so that the read finding the end has room and the
    // buffer only grows when the file grew while being read.
    std::string content;
    content.resize(st.st_size > 0 ? static_cast<size_t>(st.st_size) + 1 : 4096);
    size_t used = 0;
    for (;;) {
      if (used == content.size()) content.resize(content.size() * 2);
      const ssize_t n = ::read(fd.get(), content.data() + used, content.size() - used);
      if (n < 0) {
        if (errno == EINTR) continue;
        ThrowFileError(errno, path);
      }
      if (n == 0) break;
      used += static_cast<size_t>(n);
    }
    content.resize(used);
    if (int err = fd.Close()) ThrowFileError(err, path);
    return content;
  }

  void SaveFile(const std::string& path, std::span<const std::string_view> parts) override {
    struct stat st {};
    const bool exists = ::stat(path.c_str(), &st) == 0;
    if (exists && S_ISDIR(st.st_mode)) throw FileError(kErrorAccessDenied);
    // Renaming over a file needs only the folder's write permission; a file that this
    // run may not write is refused as opening it for writing would be.
    if (exists && ::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0) {
      ThrowFileError(errno, path);
    }
    TempFile temp(path);
    temp.Create(0666);
    if (exists) temp.KeepAttributesOf(st);
    temp.Write(parts);
    temp.Commit();
  }

  std::unique_ptr<FileLock> Lock(const std::string& path) override {
    // The lock is taken on the folder: it exists before the file does, it is never
    // replaced, and the kernel drops it when the process ends, however it ends.
    const std::string dir = ParentDir(path);
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
      // Without the folder nothing can be written there, and the command's own
      // file operation reports that.
      if (errno == ENOENT || errno == ENOTDIR) return std::make_unique<FileLock>();
      ThrowFileError(errno, path);
    }
    auto lock = std::make_unique<FolderLock>(fd);
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(kLockWaitMs);
    std::minstd_rand jitter(static_cast<unsigned>(::getpid()));
    auto wait = std::chrono::microseconds(500);
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      if (errno == EINTR) continue;
      if (errno != EWOULDBLOCK) ThrowFileError(errno, path);
      if (Clock::now() >= deadline) throw FileError(kErrorSharingViolation);
      std::this_thread::sleep_for(wait + std::chrono::microseconds(jitter() % 1000));
      wait = std::min(wait * 2, std::chrono::microseconds(50'000));
    }
    return lock;
  }
};

}  // namespace

FileSystem& DiskFileSystem() {
  static PosixFileSystem fs;
  return fs;
}

std::string CurrentWorkDir() {
  std::string dir(256, '\0');
  while (::getcwd(dir.data(), dir.size()) == nullptr) {
    if (errno != ERANGE) throw FileError(WindowsErrorCode(errno));
    dir.resize(dir.size() * 2);
  }
  dir.resize(dir.find('\0'));
  if (dir.empty() || dir.back() != '/') dir.push_back('/');
  return dir;
}

std::string NativeFileName(std::string file_name) {
  std::replace(file_name.begin(), file_name.end(), '\\', '/');
  return file_name;
}

}  // namespace flashtool
