// The disk file system and folders held open, built from the parts in
// files_posix_internal.h: every path is resolved by the kernel from a folder's
// descriptor, the working directory's for the command line.
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>

#include "base/errors.h"
#include "platform/errno_map.h"
#include "platform/files.h"
#include "platform/files_posix_internal.h"

namespace flashtool {
namespace {

using posix::Fd;
using posix::OpenIn;
using posix::Place;
using posix::Root;
using posix::ThrowFileError;

// A FIFO, socket or device where a file should be is refused like a folder: it is
// never waited on, read or replaced.
[[noreturn]] void ThrowNotAFile() { throw FileError(kErrorAccessDenied); }

constexpr const char* kNoListThroughLinks = "it is a link that leads on to no list";

// The last part of the path the kernel keeps for an open descriptor.
std::string FinalNameOf(int fd) {
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  std::string target(256, '\0');
  for (;;) {
    const ssize_t n = ::readlink(link.c_str(), target.data(), target.size());
    if (n < 0) throw FileError(WindowsErrorCode(errno));
    if (static_cast<size_t>(n) < target.size()) {
      target.resize(static_cast<size_t>(n));
      break;
    }
    target.resize(target.size() * 2);
  }
  // A file whose name was removed while open reads "NAME (deleted)": no name.
  if (target.size() >= 10 && target.compare(target.size() - 10, 10, " (deleted)") == 0) {
    throw FileError(kErrorFileNotFound);
  }
  return target.substr(target.rfind('/') + 1);
}

// Counts line ends (CR) in a piece just read; true once `limit` of them or a
// Ctrl+Z, which ends the text, have been read.
bool EnoughLines(const char* piece, size_t n, size_t limit, size_t& lines) {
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

class PosixReadable : public ReadableFile {
 public:
  PosixReadable(Fd fd, const struct stat& st)
      : fd_(std::move(fd)), size_(static_cast<std::uint64_t>(st.st_size)) {
    char text[96];
    std::snprintf(
        text, sizeof text, "%llx-%llx-%llx-%llx.%lx", static_cast<unsigned long long>(st.st_dev),
        static_cast<unsigned long long>(st.st_ino), static_cast<unsigned long long>(size_),
        static_cast<unsigned long long>(st.st_mtim.tv_sec),
        static_cast<unsigned long>(st.st_mtim.tv_nsec));
    version_ = text;
  }
  std::uint64_t Size() const override { return size_; }
  std::string Version() const override { return version_; }
  std::string FinalName() const override { return FinalNameOf(fd_.get()); }
  size_t Read(char* buffer, size_t n) override {
    for (;;) {
      const ssize_t got = ::read(fd_.get(), buffer, n);
      if (got >= 0) return static_cast<size_t>(got);
      if (errno != EINTR) throw FileError(WindowsErrorCode(errno));
    }
  }

 private:
  Fd fd_;
  std::uint64_t size_;
  std::string version_;
};

// Reads the open file `fd` (a regular file at `path`) as FileSystem::ReadFile does.
std::string ReadOpened(Fd fd, const Root& root, const std::string& path, size_t line_limit) {
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) ThrowFileError(errno, root, path);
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
      ThrowFileError(errno, root, path);
    }
    if (n == 0) break;
    const char* piece = content.data() + used;
    used += static_cast<size_t>(n);
    if (line_limit != kWholeFile && EnoughLines(piece, static_cast<size_t>(n), line_limit, lines)) {
      break;
    }
  }
  content.resize(used);
  if (int err = fd.Close()) ThrowFileError(err, root, path);
  return content;
}

// A list opened once, by its own name in the folder it was found in: reads and
// saves go to that file or fail, never through a link or to a file put there since.
class PosixOpenedList : public OpenedList {
 public:
  PosixOpenedList(Place place, std::string path, Deadline deadline)
      : place_(std::move(place)), path_(std::move(path)) {
    // The lock goes to the file at the name when it is taken. Where another run
    // replaced that file meanwhile (a save by rename), made one or removed it, the
    // lock is taken again for what is there now; a name that keeps changing is
    // refused.
    constexpr int kTries = 8;
    for (int attempt = 1;; ++attempt) {
      struct stat st {};
      const bool exists = AtName(st);
      if (exists) {
        // A folder is no file, as FileExists says; reads and saves refuse it.
        folder_ = S_ISDIR(st.st_mode);
        if (folder_) return;
        Check(st);
      }
      lock_ = posix::TakeLock(Here(), place_.name, deadline);
      struct stat now {};
      const bool found = AtName(now);
      if (found == exists && (!found || (now.st_dev == st.st_dev && now.st_ino == st.st_ino))) {
        // A killed save's journal is finished or dropped before the list is read; that
        // rewrites the list in place, so its size is taken after.
        posix::Recover(*lock_);
        if (exists) {
          pin_.To(st);
          size_ = static_cast<std::uint64_t>(AtName(now) ? now.st_size : st.st_size);
        }
        return;
      }
      lock_.reset();
      if (attempt == kTries) {
        throw FileError(kErrorAccessDenied, "another file was put at its name while it was opened");
      }
    }
  }

  bool Exists() const override { return pin_.exists; }
  std::uint64_t Size() const override { return size_; }

  std::string Read(size_t line_limit) override {
    if (folder_) ThrowNotAFile();
    if (!pin_.exists) ThrowFileError(ENOENT, Here(), place_.name);
    Fd fd(::openat(place_.dir.get(), place_.name.c_str(),
                   O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat st {};
    if (fd.get() >= 0 && ::fstat(fd.get(), &st) != 0) ThrowFileError(errno, Here(), place_.name);
    if ((fd.get() < 0 && (errno == ELOOP || errno == ENOENT)) || (fd.get() >= 0 && !pin_.Is(st))) {
      throw FileError(kErrorAccessDenied, "another file was put at its name while it was open");
    }
    if (fd.get() < 0) ThrowFileError(errno, Here(), place_.name);
    return ReadOpened(std::move(fd), Here(), path_, line_limit);
  }

  void Save(std::span<const std::string_view> parts) override {
    if (folder_)
      throw FileError(kErrorAccessDenied, "cannot save \"" + path_ + "\": it is a folder");
    posix::Save(Here(), place_.name, parts, &pin_);
  }

 private:
  posix::Root Here() const { return posix::Root{place_.dir.get(), true}; }

  // The status of what is at the name itself (a link is not followed); false where
  // nothing is.
  bool AtName(struct stat& st) const {
    if (::fstatat(place_.dir.get(), place_.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      return true;
    }
    if (errno != ENOENT) ThrowFileError(errno, Here(), place_.name);
    return false;
  }

  // Only a regular file with this one name is a list a run may change.
  static void Check(const struct stat& st) {
    if (S_ISLNK(st.st_mode)) {
      throw FileError(kErrorAccessDenied, "it is a link; a list is changed only by its own name");
    }
    if (!S_ISREG(st.st_mode)) ThrowNotAFile();
    if (st.st_nlink > 1) {
      throw FileError(kErrorAccessDenied,
                      "it has " + std::to_string(st.st_nlink) +
                          " names (hard links); a list is changed only where it has one");
    }
  }

  Place place_;
  std::string path_;
  posix::Pin pin_;
  bool folder_ = false;
  std::uint64_t size_ = 0;
  std::unique_ptr<FileLock> lock_;
};

class PosixFolder : public Folder {
 public:
  explicit PosixFolder(Root root, Fd held = Fd()) : root_(root), held_(std::move(held)) {}

  bool FileExists(const std::string& path) override {
    struct stat st {};
    const Fd fd(OpenIn(root_, path, O_PATH | O_CLOEXEC));
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0) {
      // A name too long to be a file names none.
      if (errno == ENOENT || errno == ENOTDIR || errno == ENAMETOOLONG) return false;
      ThrowFileError(errno, root_, path);
    }
    if (S_ISDIR(st.st_mode)) return false;
    if (!S_ISREG(st.st_mode)) ThrowNotAFile();
    return true;
  }

  std::string ReadFile(const std::string& path, size_t line_limit) override {
    return ReadOpened(OpenRegular(path), root_, path, line_limit);
  }

  void SaveFile(const std::string& path, std::span<const std::string_view> parts) override {
    posix::Save(root_, path, parts);
  }

  std::unique_ptr<FileLock> Lock(const std::string& path, Deadline deadline) override {
    auto lock = posix::TakeLock(root_, path, deadline);
    posix::Recover(*lock);
    return lock;
  }

  std::unique_ptr<OpenedList> OpenList(const std::string& path, Deadline deadline) override {
    return std::make_unique<PosixOpenedList>(posix::OpenPlace(root_, path), path, deadline);
  }

  std::unique_ptr<ReadableFile> OpenForReading(const std::string& path) override {
    Fd fd = OpenRegular(path);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) ThrowFileError(errno, root_, path);
    return std::make_unique<PosixReadable>(std::move(fd), st);
  }

  std::string FinalName(const std::string& path) override {
    const Fd fd(OpenIn(root_, path, O_PATH | O_CLOEXEC));
    struct stat st {};
    if (fd.get() < 0 && errno == ENOENT) {
      if (std::optional<std::string> name = NameALinkWouldCreate(path)) return *name;
      errno = ENOENT;
    }
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0) ThrowFileError(errno, root_, path);
    if (!S_ISREG(st.st_mode)) ThrowNotAFile();
    return FinalNameOf(fd.get());
  }

  // A link at `path` that leads nowhere is no missing file: a save through it
  // creates the file it names. That name, where the link leads straight to a free
  // name inside the folder; nothing where no link is there; a link leading to
  // another link, or out of the folder, is refused as no file (error 5).
  std::optional<std::string> NameALinkWouldCreate(const std::string& path) {
    const Fd link(OpenIn(root_, path, O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (link.get() < 0 || ::fstat(link.get(), &st) != 0 || !S_ISLNK(st.st_mode)) return {};
    std::string target(4096, '\0');
    const ssize_t n = ::readlinkat(link.get(), "", target.data(), target.size());
    if (n <= 0 || static_cast<size_t>(n) >= target.size())
      throw FileError(kErrorAccessDenied, kNoListThroughLinks);
    target.resize(static_cast<size_t>(n));
    if (target.front() == '/' || target.back() == '/')
      throw FileError(kErrorAccessDenied, kNoListThroughLinks);
    const size_t slash = path.rfind('/');
    const std::string next =
        (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + target;
    const Fd there(OpenIn(root_, next, O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (there.get() >= 0 || errno != ENOENT)
      throw FileError(kErrorAccessDenied, kNoListThroughLinks);
    return target.substr(target.rfind('/') + 1);
  }

  std::vector<std::string> List() override {
    Fd fd(OpenIn(root_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0) ThrowFileError(errno, root_, ".");
    DIR* dir = ::fdopendir(fd.get());
    if (dir == nullptr) ThrowFileError(errno, root_, ".");
    fd.Release();
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(dir)) {
      const std::string_view name = entry->d_name;
      if (name != "." && name != "..") names.emplace_back(name);
    }
    ::closedir(dir);
    return names;
  }

 private:
  // Opened without waiting, so that a FIFO is refused instead of blocking.
  Fd OpenRegular(const std::string& path) {
    Fd fd(OpenIn(root_, path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (fd.get() < 0) {
      if (errno == ENXIO) ThrowNotAFile();  // a socket
      ThrowFileError(errno, root_, path);
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) ThrowFileError(errno, root_, path);
    if (!S_ISREG(st.st_mode)) ThrowNotAFile();
    return fd;
  }

  Root root_;
  Fd held_;
};

}  // namespace

FileSystem& DiskFileSystem() {
  static PosixFolder fs(Root{});
  return fs;
}

std::unique_ptr<Folder> OpenFolder(const std::string& folder) {
  Fd fd(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT) throw FileError(kErrorPathNotFound);
    throw FileError(WindowsErrorCode(errno));
  }
  const Root root{fd.get(), true};
  return std::make_unique<PosixFolder>(root, std::move(fd));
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

}  // namespace flashtool
