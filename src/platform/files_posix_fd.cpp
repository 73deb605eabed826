// Descriptors, paths resolved by the kernel, writing, and the errors of them all.
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <vector>

#include "base/errors.h"
#include "platform/errno_map.h"
#include "platform/files_posix_internal.h"

namespace flashtool::posix {
namespace {

std::atomic<bool> pretend_no_openat2{false};
// Learnt once: a kernel without openat2 (before 5.6) or a sandbox that hides it.
std::atomic<bool> openat2_missing{false};

std::string ParentOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Without openat2 the path is walked one name at a time, each opened without
// following links: a path that would need a link followed, or "..", is refused
// even where it would stay beneath the folder. Stricter than the kernel, never
// looser.
int OpenByWalking(int root, const std::string& path, int flags, mode_t mode) {
  if (path.empty()) {
    errno = ENOENT;
    return -1;
  }
  if (path.front() == '/') {
    errno = EXDEV;
    return -1;
  }
  std::vector<std::string> names;
  for (size_t at = 0; at <= path.size();) {
    const size_t end = std::min(path.find('/', at), path.size());
    std::string name = path.substr(at, end - at);
    if (name == "..") {
      errno = EXDEV;
      return -1;
    }
    if (!name.empty() && name != ".") names.push_back(std::move(name));
    at = end + 1;
  }
  if (names.empty()) return ::openat(root, ".", flags, mode);
  Fd dir;
  int at = root;
  for (size_t i = 0; i + 1 < names.size(); ++i) {
    const int next = ::openat(at, names[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) {
      struct stat st {};
      if ((errno == ENOTDIR || errno == ELOOP) &&
          ::fstatat(at, names[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
        errno = EXDEV;
      }
      return -1;
    }
    dir.Attach(next);
    at = next;
  }
  const bool caller_nofollow = (flags & O_NOFOLLOW) != 0;
  const int fd = ::openat(at, names.back().c_str(), flags | O_NOFOLLOW, mode);
  if (fd < 0) {
    if (errno == ELOOP && !caller_nofollow) errno = EXDEV;
    return -1;
  }
  if ((flags & O_PATH) != 0 && !caller_nofollow) {
    // O_PATH | O_NOFOLLOW opens a link itself instead of failing.
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISLNK(st.st_mode)) {
      ::close(fd);
      errno = EXDEV;
      return -1;
    }
  }
  return fd;
}

}  // namespace

void Fd::Attach(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

int Fd::Close() {
  const int fd = Release();
  return ::close(fd) == 0 ? 0 : errno;
}

void PretendNoOpenat2(bool pretend) { pretend_no_openat2 = pretend; }

int OpenIn(const Root& root, const std::string& path, int flags, mode_t mode) {
  if (!root.beneath) return ::openat(root.fd, path.c_str(), flags, mode);
  if (!pretend_no_openat2 && !openat2_missing) {
    struct open_how how {};
    how.flags = static_cast<unsigned>(flags);
    const bool creates = (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
    how.mode = creates ? mode : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    const long fd = ::syscall(SYS_openat2, root.fd, path.c_str(), &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    if (errno != ENOSYS) return -1;
    openat2_missing = true;
  }
  return OpenByWalking(root.fd, path, flags, mode);
}

void ThrowFileError(int err, const Root& root, const std::string& path) {
  if (err == EXDEV) throw FileError(kErrorAccessDenied);
  if (err == ENOENT) {
    const Fd parent(OpenIn(root, ParentOf(path), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (parent.get() < 0) throw FileError(kErrorPathNotFound);
  }
  throw FileError(WindowsErrorCode(err));
}

Place OpenPlace(const Root& root, const std::string& path) {
  const size_t slash = path.rfind('/');
  Place place;
  place.name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (place.name.empty() || place.name == "." || place.name == "..") {
    // A name that can only be a folder: refused as one where it is one.
    const Fd fd(OpenIn(root, path, O_PATH | O_CLOEXEC));
    if (fd.get() < 0) ThrowFileError(errno, root, path);
    throw FileError(kErrorAccessDenied);
  }
  place.dir.Attach(OpenIn(root, ParentOf(path), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (place.dir.get() < 0) {
    if (errno == ENOENT || errno == ENOTDIR) throw FileError(kErrorPathNotFound);
    ThrowFileError(errno, root, path);
  }
  return place;
}

int WriteAll(int fd, std::string_view data, off_t offset) {
  while (!data.empty()) {
    const size_t piece = std::min<size_t>(data.size(), 1u << 30);
    const ssize_t n =
        offset < 0 ? ::write(fd, data.data(), piece) : ::pwrite(fd, data.data(), piece, offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data.remove_prefix(static_cast<size_t>(n));
    if (offset >= 0) offset += n;
  }
  return 0;
}

}  // namespace flashtool::posix
