// The save: per save, replace the file by a complete copy (rename) where that keeps
// everything the file had, otherwise rewrite it in place behind a journal.
//
// Replacing needs the right to create files in the folder and to give the new file
// the old one's owner, group and ACL; rewriting in place needs only the right to
// write the file, as the user's own tools have it. A rename is also not atomic for
// readers on FUSE file systems (exFAT, NTFS), so files there are rewritten in place.
#include <linux/fs.h>
#include <linux/magic.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "base/errors.h"
#include "platform/errno_map.h"
#include "platform/files_posix_internal.h"

namespace flashtool::posix {
namespace {

constexpr mode_t kNewFileMode = 0666;  // less the umask, as for any new file

#ifndef FUSE_SUPER_MAGIC
constexpr long FUSE_SUPER_MAGIC = 0x65735546;
#endif

// A refused save: the code the user is shown, and why in plain words.
[[noreturn]] void Refuse(const std::string& path, const char* cause) {
  std::string reason = "cannot save \"";
  reason.append(path).append("\": ").append(cause);
  throw FileError(kErrorAccessDenied, std::move(reason));
}

// The FileError of a failed system call on the file, with a cause where it is a
// refusal.
[[noreturn]] void Fail(int err, const Root& root, const std::string& path) {
  switch (err) {
    case EACCES:
      Refuse(path, "this user may not write it");
    case EPERM:
      Refuse(path, "it is append-only or immutable, or the system protects it");
    case EROFS:
      Refuse(path, "its file system is read-only");
    case EISDIR:
      Refuse(path, "it is a folder");
    case EXDEV:
      Refuse(path, "it is outside the folder served");
    default:
      ThrowFileError(err, root, path);
  }
}

// The journal: a header that names the file and proves the content whole, then the
// content. Written and flushed before the file is touched, so that a run killed
// while writing the file leaves the next run what to finish it with.
struct JournalHeader {
  char magic[16];
  uint64_t device;
  uint64_t inode;
  uint64_t size;
  uint64_t checksum;
};
constexpr char kJournalMagic[16] = "flashtool-jrnl1";

uint64_t Checksum(std::span<const std::string_view> parts) {
  uint64_t hash = 1469598103934665603ull;  // FNV-1a
  for (std::string_view part : parts) {
    for (char c : part) {
      hash ^= static_cast<unsigned char>(c);
      hash *= 1099511628211ull;
    }
  }
  return hash;
}

uint64_t TotalSize(std::span<const std::string_view> parts) {
  uint64_t size = 0;
  for (std::string_view part : parts) size += part.size();
  return size;
}

int WriteParts(int fd, std::span<const std::string_view> parts, off_t offset) {
  for (std::string_view part : parts) {
    if (int err = WriteAll(fd, part, offset)) return err;
    offset += static_cast<off_t>(part.size());
  }
  return 0;
}

// Writes `parts` over the file from its start and cuts it to their size: a reader
// meanwhile finds old and new bytes, never an empty file. Returns 0 or errno.
int Overwrite(int fd, std::span<const std::string_view> parts, uint64_t old_size) {
  const uint64_t size = TotalSize(parts);
  if (int err = WriteParts(fd, parts, 0)) return err;
  if (size < old_size && ::ftruncate(fd, static_cast<off_t>(size)) != 0) return errno;
  return ::fsync(fd) == 0 ? 0 : errno;
}

// The new content in a file of its own beside the target: unnamed (O_TMPFILE) until
// it is complete, so that a run killed while writing leaves nothing behind, or
// under a fixed hidden name where the file system has no unnamed files.
class Replacement {
 public:
  explicit Replacement(const Place& place)
      : place_(place), temp_name_(HelperName(place.name, ".flashtool-tmp")) {}
  Replacement(const Replacement&) = delete;
  Replacement& operator=(const Replacement&) = delete;
  ~Replacement() {
    fd_.Reset();
    if (named_) ::unlinkat(place_.dir.get(), temp_name_.c_str(), 0);
  }

  // Creates the file, unnamed where the file system allows and `unnamed` is set;
  // errno when the folder refuses it.
  int Create(bool unnamed) {
#ifdef O_TMPFILE
    if (unnamed) {
      fd_.Attach(::openat(place_.dir.get(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, kNewFileMode));
      if (fd_.get() >= 0) return 0;
      if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return errno;
    }
#endif
    return CreateNamed();
  }

  int fd() const { return fd_.get(); }

  // Puts the complete file at the target's name: replacing what is there, or only
  // where nothing is. Returns 0 or errno, with the target unchanged.
  int Commit(bool replace) {
    if (::fsync(fd_.get()) != 0) return errno;
    if (!named_) {
      const std::string proc = "/proc/self/fd/" + std::to_string(fd_.get());
      if (!replace) {
        // Linked straight to its name: a file that appeared meanwhile stays.
        if (::linkat(AT_FDCWD, proc.c_str(), place_.dir.get(), place_.name.c_str(),
                     AT_SYMLINK_FOLLOW) == 0) {
          return 0;
        }
        if (errno != ENOENT) return errno;
      }
      if (int err = GiveName(proc)) return err;
    }
    if (int err = fd_.Close()) return err;
    const int dir = place_.dir.get();
    if (::renameat2(dir, temp_name_.c_str(), dir, place_.name.c_str(),
                    replace ? 0 : RENAME_NOREPLACE) != 0) {
      // Some file systems (FUSE ones among them) cannot rename without replacing;
      // the lock keeps other runs from creating the file meanwhile.
      if (replace || errno != EINVAL ||
          ::renameat(dir, temp_name_.c_str(), dir, place_.name.c_str()) != 0) {
        return errno;
      }
    }
    named_ = false;
    // The folder is not flushed after the rename: the file holds its old or its new
    // content whatever happens, and the rename reaches the disk with the file
    // system's next commit. Forcing that commit here costs a second disk flush per
    // run, which doubles a run's time while the disk is busy.
    return 0;
  }

 private:
  int CreateNamed() {
    constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    const int dir = place_.dir.get();
    fd_.Attach(::openat(dir, temp_name_.c_str(), kFlags, kNewFileMode));
    if (fd_.get() < 0 && errno == EEXIST) {
      // Left by a run that was killed, or put there by someone else: removing the
      // name harms no file, and the new one is then ours alone.
      if (::unlinkat(dir, temp_name_.c_str(), 0) != 0 && errno != ENOENT) return errno;
      fd_.Attach(::openat(dir, temp_name_.c_str(), kFlags, kNewFileMode));
    }
    if (fd_.get() < 0) return errno;
    named_ = true;
    return 0;
  }

  // Names the unnamed file through /proc; where there is no /proc, the content is
  // written again into a named file.
  int GiveName(const std::string& proc) {
    const int dir = place_.dir.get();
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (::linkat(AT_FDCWD, proc.c_str(), dir, temp_name_.c_str(), AT_SYMLINK_FOLLOW) == 0) {
        named_ = true;
        return 0;
      }
      if (errno == ENOENT) return ENOSYS;
      if (errno != EEXIST) return errno;
      ::unlinkat(dir, temp_name_.c_str(), 0);  // left by a run that was killed
    }
    return EEXIST;
  }

  const Place& place_;
  std::string temp_name_;
  Fd fd_;
  bool named_ = false;
};

// Creates a file that does not exist yet, complete or not at all.
void CreateNew(const Root& root, const std::string& path, const Place& place,
               std::span<const std::string_view> parts) {
  for (bool unnamed : {true, false}) {
    Replacement file(place);
    if (int err = file.Create(unnamed)) {
      if (err == EACCES || err == EPERM)
        Refuse(path, "this user may not create files in its folder");
      Fail(err, root, path);
    }
    if (int err = WriteParts(file.fd(), parts, 0)) Fail(err, root, path);
    const int err = file.Commit(false);
    if (err == 0) return;
    if (err == ENOSYS) continue;  // no /proc: a named file takes its place
    if (err == EEXIST) throw FileError(kErrorSharingViolation);
    Fail(err, root, path);
  }
}

// Whether a rename can replace the file keeping what it has: the name in the folder
// is the file itself (not a link to it, nor one of several names), this run owns it
// or may give files away, the folder takes new files and lets them stay, and the
// file system renames atomically for readers.
bool MayReplace(const Place& place, int fd, const struct stat& st) {
  const uid_t me = ::geteuid();
  if (st.st_nlink != 1 || (me != 0 && me != st.st_uid)) return false;
  struct stat named {};
  if (::fstatat(place.dir.get(), place.name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
      named.st_dev != st.st_dev || named.st_ino != st.st_ino) {
    return false;
  }
  struct statfs fs {};
  if (::fstatfs(fd, &fs) != 0 || fs.f_type == FUSE_SUPER_MAGIC) return false;
  return !FolderIsAppendOnly(place.dir.get());
}

// Replaces the file by a complete copy; false (nothing changed) where that would
// not keep everything it has.
bool Replace(const Root& root, const std::string& path, const Place& place, int fd,
             const struct stat& st, std::span<const std::string_view> parts) {
  for (bool unnamed : {true, false}) {
    Replacement file(place);
    if (file.Create(unnamed) != 0) return false;
    if (!CopyEverything(fd, st, file.fd())) return false;
    if (int err = WriteParts(file.fd(), parts, 0)) Fail(err, root, path);
    const int err = file.Commit(true);
    if (err == 0) return true;
    if (err == ENOSYS) continue;  // no /proc: a named file takes its place
    // A full disk stops the save; a refused rename (a file mounted on its own, say)
    // leaves the file to be rewritten in place.
    if (err == ENOSPC || err == EDQUOT || err == EIO) Fail(err, root, path);
    return false;
  }
  return false;
}

// The journal beside the file, where the folder takes it and will let it go again;
// an empty Fd where it does not.
Fd StartJournal(const Place& place, int fd, const struct stat& st,
                std::span<const std::string_view> parts) {
  if (FolderIsAppendOnly(place.dir.get())) return Fd();
  const std::string name = HelperName(place.name, ".flashtool-journal");
  Fd journal(::openat(place.dir.get(), name.c_str(),
                      O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR));
  if (journal.get() < 0) return Fd();
  // Whoever may write the file may finish the save, so may read what it holds.
  GrantToWritersOf(journal.get(), st, AccessAcl(fd), 4);
  JournalHeader header{};
  std::memcpy(header.magic, kJournalMagic, sizeof header.magic);
  header.device = st.st_dev;
  header.inode = st.st_ino;
  header.size = TotalSize(parts);
  header.checksum = Checksum(parts);
  const std::string_view head(reinterpret_cast<const char*>(&header), sizeof header);
  if (WriteAll(journal.get(), head) != 0 || WriteParts(journal.get(), parts, sizeof header) != 0 ||
      ::fsync(journal.get()) != 0) {
    ::unlinkat(place.dir.get(), name.c_str(), 0);
    return Fd();
  }
  return journal;
}

void EndJournal(const Place& place) {
  ::unlinkat(place.dir.get(), HelperName(place.name, ".flashtool-journal").c_str(), 0);
}

// Rewrites the file in place, behind a journal where there can be one. On a failed
// write the old content goes back (it fits where it was).
void RewriteInPlace(const Root& root, const std::string& path, const Place& place, int fd,
                    const struct stat& st, std::span<const std::string_view> parts) {
  const uint64_t size = TotalSize(parts);
  if (size > static_cast<uint64_t>(st.st_size)) {
    // Room for the new content before anything is changed: a full disk refuses the
    // save here, not halfway through the file.
    const int err = ::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(size));
    if (err != 0 && errno != EOPNOTSUPP && errno != ENOSYS) Fail(errno, root, path);
  }
  std::string old(static_cast<size_t>(st.st_size), '\0');
  for (size_t used = 0; used < old.size();) {
    const ssize_t n = ::pread(fd, old.data() + used, old.size() - used, static_cast<off_t>(used));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) Fail(errno, root, path);
    if (n == 0) {
      old.resize(used);
      break;
    }
    used += static_cast<size_t>(n);
  }
  const Fd journal = StartJournal(place, fd, st, parts);
  if (int err = Overwrite(fd, parts, old.size())) {
    const std::string_view previous(old);
    if (Overwrite(fd, std::span(&previous, 1), size) == 0 && journal.get() >= 0) EndJournal(place);
    Fail(err, root, path);
  }
  if (journal.get() >= 0) EndJournal(place);
}

}  // namespace

std::string HelperName(const std::string& name, std::string_view suffix) {
  std::string helper(".");
  helper.append(name, 0, 200);
  helper.append(suffix);
  return helper;
}

void Save(const Root& root, const std::string& path, std::span<const std::string_view> parts) {
  const Place place = OpenPlace(root, path);
  struct stat named {};
  const bool has_name =
      ::fstatat(place.dir.get(), place.name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0;
  if (!has_name && errno != ENOENT) Fail(errno, root, path);
  if (!has_name) return CreateNew(root, path, place, parts);
  // Opened by the kernel, which follows a link at the name only where its rules
  // allow (a dangling one gets its file created, as any tool writing there would).
  // Checked first, so that no device or FIFO is opened for writing.
  struct stat st {};
  {
    const Fd probe(OpenIn(root, path, O_PATH | O_CLOEXEC));
    if (probe.get() < 0 && errno != ENOENT) Fail(errno, root, path);
    if (probe.get() >= 0 && ::fstat(probe.get(), &st) != 0) Fail(errno, root, path);
    if (S_ISDIR(st.st_mode)) Refuse(path, "it is a folder");
    if (probe.get() >= 0 && !S_ISREG(st.st_mode)) {
      Refuse(path, "it is not a regular file but a device, FIFO or socket");
    }
  }
  // O_CREAT only for a dangling link: on an existing file it would meet the
  // kernel's protected_regular rule, which is about files this run did not mean to
  // open.
  const int create = st.st_mode == 0 ? O_CREAT : 0;
  const Fd fd(
      OpenIn(root, path, O_RDWR | create | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, kNewFileMode));
  if (fd.get() < 0) Fail(errno, root, path);
  if (::fstat(fd.get(), &st) != 0) Fail(errno, root, path);
  if (!S_ISREG(st.st_mode)) Refuse(path, "it is not a regular file but a device, FIFO or socket");
  if (MayReplace(place, fd.get(), st) && Replace(root, path, place, fd.get(), st, parts)) return;
  RewriteInPlace(root, path, place, fd.get(), st, parts);
}

void FinishJournal(const Root& root, const std::string& path, const Place& place) {
  const std::string name = HelperName(place.name, ".flashtool-journal");
  const int dir = place.dir.get();
  const Fd journal(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (journal.get() < 0) return;  // the usual case: no save was cut short
  const Fd fd(OpenIn(root, path, O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat st {};
  struct stat own {};
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      ::fstat(journal.get(), &own) != 0 || !S_ISREG(own.st_mode)) {
    return;
  }
  // Only a journal that one of the file's writers left is theirs to finish: one
  // that anyone else put there is left alone.
  if (own.st_uid != ::geteuid() && !MayWrite(own.st_uid, st, AccessAcl(fd.get()))) return;
  JournalHeader header{};
  std::string content;
  bool whole = ::pread(journal.get(), &header, sizeof header, 0) == sizeof header &&
               std::memcmp(header.magic, kJournalMagic, sizeof header.magic) == 0 &&
               header.device == st.st_dev && header.inode == st.st_ino &&
               header.size == static_cast<uint64_t>(own.st_size) - sizeof header;
  if (whole) {
    content.resize(static_cast<size_t>(header.size));
    const std::string_view view(content);
    whole = ::pread(journal.get(), content.data(), content.size(), sizeof header) ==
                static_cast<ssize_t>(content.size()) &&
            Checksum(std::span(&view, 1)) == header.checksum;
    // Complete: the file may be half written, and gets the new content whole. Not
    // complete: the file was never touched.
    if (whole && Overwrite(fd.get(), std::span(&view, 1), static_cast<uint64_t>(st.st_size)) != 0) {
      return;  // kept for a run that can write it
    }
  }
  ::unlinkat(dir, name.c_str(), 0);
}

}  // namespace flashtool::posix
