// The save: replace the file by a complete copy (rename) where that keeps
// everything the file had, otherwise rewrite it in place behind a journal.
//
// Replacing needs the right to create files in the folder and to give the new file
// the old one's owner, group and ACL; rewriting in place needs only the right to
// write the file, as the user's own tools have it. A rename is also not atomic for
// readers on FUSE file systems (exFAT, NTFS), so files there are rewritten in place.
//
// The save and its lock, as one protocol. Each list has one lock, found from the
// file itself (device and inode), not from the name a run was given, so runs
// through hard links, symbolic links, ".." paths and mounted folders exclude each
// other. The kinds of users are those of journal.cpp: readers and strangers take no
// lock and write nothing; only what a writer made (a file owned by root, the running
// user, the list's owner or a user the user database knows and the list lets write)
// is ever used. doc/saving.md holds the same steps as one table, by file system.
//
// The lock (files_posix_lock.cpp), for a run that may write the list:
//   L1  The list is opened for writing; its identity gives the lock file's name,
//       `.flashtool-DEV-INO.lock` (DEV 0 where the file is on its folder's file
//       system; exFAT: its name, see below), in the folder
//       holding the file's own name (through links: the one the kernel reports for
//       the open file).
//   L2  An unnamed file (O_TMPFILE) is made there, given the owner, group, mode and
//       ACL that let exactly the list's writers open it (reading only those who may
//       read the list), and locked (OFD write lock).
//       Killed: nothing is left; the unnamed file goes with the run.
//   L3  It is linked in at the name; where one is there, a writer's is waited for
//       (its holder's death releases it), anything else is removed where the folder
//       allows, else the next name (`.1`, `.2`, `.3`) is tried, and past the last
//       the lock goes on the list itself.
//       Killed holding it: the lock file stays, empty or with a journal (S2-S4);
//       the next writer opens it, gets its lock at once and goes on from there.
//   L4  The holder checks that the name still leads to the file it locked, that
//       every lock file before its own still holds something planted, and that no
//       writer holds one after it or the lock on the list. Lock files of killed
//       runs it came to hold are kept for the recovery step. Nothing is written.
//   L5  Recovery, its own step once the lock is held (files_posix.cpp: Lock and
//       the host's OpenList, before the command reads the list): S0 of journal.cpp
//       for the journals in those lock files and in its own, then for the journal
//       the list records (S2: the extended attribute user.flashtool.journal, its
//       path) where that is a lock file of this list elsewhere: left by a run
//       through a name in another folder, or before the list was moved. That one
//       is recovered and removed where this run gets its lock, and the record goes;
//       one this run cannot open or lock keeps the record for a later run. It also
//       removes a copy left at R2 and a new list's named file left as a second
//       name of the list (N2, through FUSE). No folder is looked through for a
//       journal.
//   L6  Done: the lock file is removed, then closed. Killed between: as L3; the
//       next writer through that folder takes it over. An empty lock file in a
//       sticky folder that the next writers may not remove stays, and is taken
//       over (opened and locked) by every writer who comes through that folder.
// Where the folder takes no new files (or only takes them: chattr +a), the lock is
// held on the list itself, which a reader could hold up; a new list in an
// append-only folder is locked by its folder (flock).
//
// Replacing by rename, for root (only root sees every attribute: trusted.*) on a
// list with one name, not mounted on a name of its own (a bind mount of the file:
// told by statx for the name given, by the mount table for names elsewhere), in a
// folder that lets names go, on a local file system:
//   R1  An unnamed copy is given everything the list has (owner, group, mode, ACL,
//       every extended attribute, chattr flags), written and flushed; anything it
//       cannot be given sends the save in place. Killed: nothing is left.
//   R2  It is linked at `.flashtool-DEV-INO.tmp`. Killed: the copy stays until the
//       next writer takes the lock (L5), which removes it; the list is the old one.
//   R3  The lock file's name is removed (the lock stays held, and the far byte with
//       it), then the copy is renamed over the list. A run that makes a new lock
//       file meanwhile waits for the far byte, then finds the name leads to another
//       file and starts over. Killed: the list is the old one with the copy of R2
//       beside it, or the new one; no lock file named after a file without a name
//       is left.
//
// Rewriting in place, for every other list: steps S1-S4 of journal.cpp, with the
// journal in this run's lock file; the journal and the list are flushed with
// fdatasync (their times need not reach the disk, their size and content do).
// Where the lock is held on the list itself there is no journal, and a run killed
// at S3 leaves the list partly new, partly old.
//
// A new list (no identity yet) needs no lock file, so nothing a stranger plants in a
// shared folder can hold it up:
//   N1  The list is written to an unnamed file (where the file system has none: a
//       hidden name of this process's own, `.NAME.PID-N.flashtool-tmp`, locked by
//       this run while it is its own), and flushed. Killed: nothing is left, or the
//       file at this run's own name, which the next run creating the list removes
//       where no one holds it.
//   N2  That file is locked by its identity (L2-L3 for its lock file), then linked
//       in at its name only where none is (a link, else a rename that never
//       replaces). Killed: no list or the whole new one (with the named file of N1
//       as a second name where the kill came between the link and its removal:
//       through FUSE, where a list with two names is refused, the next run that
//       takes the list's lock removes it); an empty lock file named
//       after a file that never got its name may stay. The next run that creates a
//       list in the folder removes empty ones no one holds among the first 4,096
//       entries: tidiness only, no journal is ever removed there, and a leftover
//       beyond is harmless (a later file with that number takes it over).
//   N3  A file found at the name (another run's, made since this run found none)
//       stays as it is: nothing is written, and the command starts over on it
//       (FileAppeared). Later saves of the run go the existing list's way.
// Where the file system can neither link nor rename without replacing (some FUSE
// ones), the named file of N1 is removed, the list created empty at its name only
// where none is, locked as at N2, and written as in S1-S4: a reader may find it
// empty for a moment, and a run killed before S2 leaves it empty.
//
// By file system. The lock file's name holds DEV 0 where the list is on its
// folder's file system, so it outlives a remount under another device number (btrfs,
// overlayfs), and the journal records no device. Where the file system keeps neither
// a lasting file number nor extended attributes (exFAT through FUSE: KeyedByName) the
// lock file is named after the list's one name, `.flashtool-name-SUM.lock`, and the
// journal records that key, so it is found from its folder by the name; a later file
// at the name only gets it applied where it holds exactly a torn S3 (S0). Through FUSE
// (exFAT, NTFS) there are no unnamed files, so lock files are made at their names and
// locked by their makers like by any other run, every save is in place, and a list
// with several names is refused (each name is its own file to the kernel there). The
// table of what each file system gets, and what the tests run on it, is in
// doc/saving.md ("File systems").
//
// Readers that take no lock see the old or the new list of a rename, but may read
// an in-place save half-done (S3).
#include <linux/fs.h>
#include <linux/magic.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>

#include "base/checksum.h"
#include "base/errors.h"
#include "platform/errno_map.h"
#include "platform/files_posix_internal.h"
#include "platform/journal.h"

namespace flashtool::posix {
namespace {

constexpr mode_t kNewFileMode = 0666;  // less the umask, as for any new file

#ifndef FUSE_SUPER_MAGIC
constexpr long FUSE_SUPER_MAGIC = 0x65735546;
#endif

constexpr const char* kNotTheFileOpened = "another file was put at its name while it was open";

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

// The new content in a file of its own beside the target: unnamed (O_TMPFILE) until
// it is complete, so that a run killed while writing leaves nothing behind, or
// under a hidden name where the file system has no unnamed files.
class Replacement {
 public:
  Replacement(const Place& place, std::string temp_name)
      : place_(place), temp_name_(std::move(temp_name)) {}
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
  int Commit(bool replace, const std::function<void()>& before_rename = {}) {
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
    if (!replace) return LinkWhereNoneIs();
    if (before_rename) before_rename();
    if (::renameat2(dir, temp_name_.c_str(), dir, place_.name.c_str(), 0) != 0) return errno;
    named_ = false;
    // The folder is not flushed after the rename: the file holds its old or its new
    // content whatever happens, and the rename reaches the disk with the file
    // system's next commit. Forcing that commit here costs a second disk flush per
    // run, which doubles a run's time while the disk is busy.
    return 0;
  }

 private:
  // Gives the named file the target's name only where none is: a link (the temporary
  // name then goes), else a rename that never replaces. EEXIST where a file is there;
  // EINVAL where the file system can do neither (some FUSE ones).
  int LinkWhereNoneIs() {
    const int dir = place_.dir.get();
    if (::linkat(dir, temp_name_.c_str(), dir, place_.name.c_str(), 0) == 0) return 0;
    if (errno == EEXIST) return EEXIST;
    if (::renameat2(dir, temp_name_.c_str(), dir, place_.name.c_str(), RENAME_NOREPLACE) != 0) {
      return errno;
    }
    named_ = false;
    return 0;
  }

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
    // Held while it is this run's: a later run removes a named file a killed run left
    // only where no one holds it (RemoveLeftLocks). One that took it away before this
    // run held it is seen here: EAGAIN, and a new name is tried.
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    struct stat held {};
    struct stat now {};
    if (::fcntl(fd_.get(), F_OFD_SETLK, &lock) != 0 || ::fstat(fd_.get(), &held) != 0 ||
        ::fstatat(dir, temp_name_.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 ||
        now.st_ino != held.st_ino || now.st_dev != held.st_dev) {
      fd_.Reset();
      named_ = false;
      return EAGAIN;
    }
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

void RewriteInPlace(const Root& root, const std::string& path, int fd, const struct stat& st,
                    std::span<const std::string_view> parts);

// Where the file system can neither link nor rename without replacing (some FUSE
// ones), a new file is created empty at its name, only where none is, locked by its
// identity, and written in place behind the journal as an existing file is: a reader
// may find it empty or partly written for a moment, and a run killed while writing
// leaves it to the next writer's journal.
void CreateInPlace(const Root& root, const std::string& path, const Place& place,
                   std::span<const std::string_view> parts, Pin* pin) {
  const Fd fd(::openat(place.dir.get(), place.name.c_str(),
                       O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kNewFileMode));
  if (fd.get() < 0 && errno == EEXIST) throw FileAppeared();
  if (fd.get() < 0) Fail(errno, root, path);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) Fail(errno, root, path);
  LockNewFile(place, fd.get());
  NewFileNamed(place);
  if (pin != nullptr) pin->To(st);
  RewriteInPlace(root, path, fd.get(), st, parts);
}

// Creates a file that does not exist yet, complete or not at all, and only where
// none is: a file that appeared meanwhile (another run's) stays as it is, and the
// command starts over on it (FileAppeared). No helper name is needed that someone
// else could take first: the file is unnamed until it is linked in, or, where the
// file system has no unnamed files, has a name of this process's own.
void CreateNew(const Root& root, const std::string& path, const Place& place,
               std::span<const std::string_view> parts, Pin* pin) {
  static std::atomic<unsigned> made{0};
  for (int pass = 0, lost = 0; pass < 2; ++pass) {
    const bool unnamed = pass == 0;
    char own[48];
    std::snprintf(own, sizeof own, ".%ld-%u%s", static_cast<long>(::getpid()), made++,
                  kNewFileSuffix);
    Replacement file(place, HelperName(place.name, own));
    if (int err = file.Create(unnamed)) {
      if (err == EAGAIN && ++lost < 3) {
        --pass;  // a run tidying the folder took the named file first
        continue;
      }
      if (err == EACCES || err == EPERM)
        Refuse(path, "this user may not create files in its folder");
      Fail(err, root, path);
    }
    if (int err = WriteParts(file.fd(), parts, 0)) Fail(err, root, path);
    // Locked by its identity before it has its name: a run that finds it there
    // waits for this one, which may save it again.
    LockNewFile(place, file.fd());
    struct stat created {};
    if (pin != nullptr && ::fstat(file.fd(), &created) != 0) Fail(errno, root, path);
    const int err = file.Commit(false);
    if (err == 0) {
      if (pin != nullptr) pin->To(created);
      return NewFileNamed(place);
    }
    if (err == ENOSYS) continue;  // no /proc: a named file takes its place
    if (err == EEXIST) throw FileAppeared();
    if (err == EINVAL) break;  // the named file goes first: a kill from here leaves none
    Fail(err, root, path);
  }
  CreateInPlace(root, path, place, parts, pin);
}

// Whether the file open as `fd` is itself a mount point (reached through the name a
// file is bind-mounted on), as statx tells: the root of a mount, or on another mount
// than its folder `dir`. False where the kernel tells neither.
bool IsMountPoint(int fd, int dir) {
  struct statx file {};
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_MNT_ID, &file) != 0) return false;
  if ((file.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0 &&
      (file.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0) {
    return true;
  }
  struct statx folder {};
  return (file.stx_mask & STATX_MNT_ID) != 0 &&
         ::statx(dir, "", AT_EMPTY_PATH, STATX_MNT_ID, &folder) == 0 &&
         (folder.stx_mask & STATX_MNT_ID) != 0 && folder.stx_mnt_id != file.stx_mnt_id;
}

// Whether a rename can replace the file keeping what it has: the name in the folder
// is the file itself (not a link to it, nor one of several names), this run owns it
// or may give files away, the folder takes new files and lets them go, the file
// system renames atomically for readers, and no lock is held on the file itself.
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
  // A lock held on the file itself (where no lock file could be had) stays only on
  // a file that is not replaced.
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_len = kFarByte;  // not the far byte every writer holds
  if (::fcntl(fd, F_OFD_GETLK, &lock) != 0 || lock.l_type == F_WRLCK) return false;
  return !FolderIsAppendOnly(place.dir.get()) && !IsMountPoint(fd, place.dir.get()) &&
         !MountedElsewhere(st);
}

// Replaces the file by a complete copy; false (nothing changed) where that would
// not keep everything it has.
bool Replace(const Root& root, const std::string& path, const Place& place, int fd,
             const struct stat& st, std::span<const std::string_view> parts, Pin* pin) {
  for (bool unnamed : {true, false}) {
    Replacement file(place, IdentityName(st, ".tmp", place.dir.get()));
    if (file.Create(unnamed) != 0) return false;
    if (!CopyEverything(fd, st, file.fd())) return false;
    if (int err = WriteParts(file.fd(), parts, 0)) Fail(err, root, path);
    struct stat made {};
    if (pin != nullptr && ::fstat(file.fd(), &made) != 0) Fail(errno, root, path);
    const int err = file.Commit(true, [&] { UnnameLockFile(st); });
    if (err == 0) {
      if (pin != nullptr) pin->To(made);
      return true;
    }
    if (err == ENOSYS) continue;  // no /proc: a named file takes its place
    // A full disk stops the save; a refused rename (a file mounted on its own, say)
    // leaves the file to be rewritten in place.
    if (err == ENOSPC || err == EDQUOT || err == EIO) Fail(err, root, path);
    return false;
  }
  return false;
}

// The list or its journal as the shared journal code reads and writes it.
class FdFile : public journal::RandomAccess {
 public:
  // `data_only`: a flush need not write the file's times (fdatasync): the size and
  // the content still reach the disk.
  explicit FdFile(int fd, bool data_only = false) : fd_(fd), data_only_(data_only) {}
  int Size(std::uint64_t& size) override {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return errno;
    size = static_cast<std::uint64_t>(st.st_size);
    return 0;
  }
  int ReadAt(std::uint64_t offset, char* into, size_t n) override {
    for (size_t used = 0; used < n;) {
      const ssize_t got = ::pread(fd_, into + used, n - used, static_cast<off_t>(offset + used));
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return errno;
      if (got == 0) return EIO;  // fewer bytes than asked for
      used += static_cast<size_t>(got);
    }
    return 0;
  }
  int WriteAt(std::uint64_t offset, std::string_view data) override {
    return WriteAll(fd_, data, static_cast<off_t>(offset));
  }
  int Truncate(std::uint64_t size) override {
    return ::ftruncate(fd_, static_cast<off_t>(size)) == 0 ? 0 : errno;
  }
  int Flush() override { return (data_only_ ? ::fdatasync(fd_) : ::fsync(fd_)) == 0 ? 0 : errno; }
  void RecordJournal(bool exists) override {
    if (journal_path_.empty()) return;
    if (exists) {
      ::fsetxattr(fd_, kJournalAttribute, journal_path_.data(), journal_path_.size(), 0);
    } else {
      ::fremovexattr(fd_, kJournalAttribute);
    }
  }
  // Where this list's journal is, for RecordJournal.
  void JournalAt(std::string path) { journal_path_ = std::move(path); }

 private:
  int fd_;
  bool data_only_;
  std::string journal_path_;
};

// Rewrites the file in place (journal.cpp), behind the journal where this run holds
// a lock file.
void RewriteInPlace(const Root& root, const std::string& path, int fd, const struct stat& st,
                    std::span<const std::string_view> parts) {
  const uint64_t size = TotalSize(parts);
  const auto old_size = static_cast<uint64_t>(st.st_size);
  if (size > old_size) {
    // Room for the new content before anything is changed: a full disk refuses the
    // save here, not halfway through the file.
    const int err = ::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(size));
    if (err != 0 && errno != EOPNOTSUPP && errno != ENOSYS) Fail(errno, root, path);
  }
  // The list's times need not reach the disk with its content: its size and
  // content do, which is what fdatasync writes.
  FdFile list(fd, true);
  const int held = HeldLockFile(st);
  if (held >= 0) list.JournalAt(HeldLockPath(st));
  FdFile journal(held, true);
  if (int err = journal::RewriteInPlace(list, old_size, held >= 0 ? &journal : nullptr,
                                        HeldLockIdentity(st), parts)) {
    Fail(err, root, path);
  }
}

}  // namespace

std::string HelperName(const std::string& name, std::string_view suffix) {
  std::string helper(".");
  helper.append(name, 0, 200);
  if (name.size() > 200) {
    char sum[24];
    std::snprintf(sum, sizeof sum, "-%016llx", static_cast<unsigned long long>(ChecksumOf(name)));
    helper.append(sum);
  }
  helper.append(suffix);
  return helper;
}

std::string IdentityName(const struct stat& st, std::string_view suffix, int dir) {
  struct stat folder {};
  const bool own_fs = ::fstat(dir, &folder) == 0 && folder.st_dev == st.st_dev;
  char name[64];
  std::snprintf(name, sizeof name, ".flashtool-%llx-%llx",
                static_cast<unsigned long long>(own_fs ? 0 : st.st_dev),
                static_cast<unsigned long long>(st.st_ino));
  return std::string(name).append(suffix);
}

Identity IdentityOf(int fd, const struct stat& st) {
  Identity id;
  id.device = st.st_dev;
  id.inode = st.st_ino;
  struct statx sx {};
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_BTIME, &sx) == 0 && (sx.stx_mask & STATX_BTIME) != 0) {
    id.birth = static_cast<uint64_t>(sx.stx_btime.tv_sec) * 1'000'000'000u + sx.stx_btime.tv_nsec;
  }
  // The inode's generation, where the file system keeps one, tells a reused inode
  // number too.
  int generation = 0;
  if (::ioctl(fd, FS_IOC_GETVERSION, &generation) == 0) {
    id.birth ^= static_cast<uint64_t>(static_cast<unsigned>(generation)) << 1;
  }
  return id;
}

bool KeyedByName(int fd) {
  struct statfs fs {};
  if (::fstatfs(fd, &fs) != 0 || fs.f_type != FUSE_SUPER_MAGIC) return false;
  return ::fgetxattr(fd, kJournalAttribute, nullptr, 0) < 0 &&
         (errno == ENOTSUP || errno == EOPNOTSUPP);
}

FileKey KeyOf(int fd, const struct stat& st, const std::string& name, int dir) {
  if (!KeyedByName(fd)) {
    const Identity id = IdentityOf(fd, st);
    return {{0, id.inode, id.birth}, IdentityName(st, ".lock", dir)};
  }
  std::string folded(name);
  for (char& c : folded) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  const uint64_t sum = ChecksumOf(folded);
  char lock[48];
  std::snprintf(lock, sizeof lock, ".flashtool-name-%016llx.lock",
                static_cast<unsigned long long>(sum));
  return {{0, sum, 0}, lock};
}

void Save(const Root& root, const std::string& path, std::span<const std::string_view> parts,
          Pin* pin) {
  const Place place = OpenPlace(root, path);
  struct stat named {};
  const bool has_name =
      ::fstatat(place.dir.get(), place.name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0;
  if (!has_name && errno != ENOENT) Fail(errno, root, path);
  if (pin != nullptr) {
    // Only the file the run opened: anything put at its name since is not written.
    if (has_name && !pin->exists && !S_ISLNK(named.st_mode)) throw FileAppeared();
    if (has_name ? !pin->Is(named) : pin->exists) Refuse(path, kNotTheFileOpened);
  }
  if (!has_name) return CreateNew(root, path, place, parts, pin);
  // A file that appeared since this run took the lock of a new one is another run's:
  // the command starts over on it (a dangling symbolic link was there before).
  if (!S_ISLNK(named.st_mode) && CreatingNewFile(place)) throw FileAppeared();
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
  const int nofollow = pin != nullptr ? O_NOFOLLOW : 0;
  const Fd fd(OpenIn(root, path, O_RDWR | create | nofollow | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
                     kNewFileMode));
  if (fd.get() < 0 && errno == ELOOP && pin != nullptr) Refuse(path, kNotTheFileOpened);
  if (fd.get() < 0) Fail(errno, root, path);
  if (::fstat(fd.get(), &st) != 0) Fail(errno, root, path);
  if (!S_ISREG(st.st_mode)) Refuse(path, "it is not a regular file but a device, FIFO or socket");
  // Through FUSE (NTFS) each name of a file with several is a file of its own to the
  // kernel, so no lock taken through one name holds up a run through another.
  struct statfs fs {};
  if (st.st_nlink > 1 && ::fstatfs(fd.get(), &fs) == 0 && fs.f_type == FUSE_SUPER_MAGIC) {
    Refuse(path,
           "it has other names on a file system (through FUSE) where saves through them "
           "cannot wait for each other");
  }
  if (pin != nullptr && !pin->Is(st)) Refuse(path, kNotTheFileOpened);
  if (MayReplace(place, fd.get(), st) && Replace(root, path, place, fd.get(), st, parts, pin)) {
    return;
  }
  RewriteInPlace(root, path, fd.get(), st, parts);
}

journal::Recovered RecoverJournal(int lock, int file, bool readable, const journal::Identity& id) {
  FdFile journal(lock, true);
  FdFile list(file);
  return journal::Recover(journal, readable ? &list : nullptr, id);
}

}  // namespace flashtool::posix
