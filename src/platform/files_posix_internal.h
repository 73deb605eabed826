// The POSIX file backend's parts, shared by its sources:
// - files_posix_fd.cpp: descriptors, paths resolved by the kernel beneath a folder,
//   writing, and errors;
// - files_posix_keep.cpp: what a save keeps (owner, group, mode, ACL, extended
//   attributes, flags) and who may write a file;
// - files_posix_save.cpp: the save itself, by rename or in place with a journal,
//   and at its top the protocol of the save and the lock written down as states;
// - files_posix_lock.cpp: the lock, one per file, whose lock file holds the journal;
// - files_posix_mounts.cpp: the mount table, kept while it does not change;
// - files_posix.cpp: the FileSystem and Folder built from them.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/filesystem.h"
#include "platform/journal.h"

namespace flashtool::posix {

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.Release()) {}
  Fd& operator=(Fd&& other) noexcept {
    Attach(other.Release());
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Reset(); }
  int get() const { return fd_; }
  int Release() { return std::exchange(fd_, -1); }
  void Attach(int fd);
  void Reset() { Attach(-1); }
  /// Closes and returns the close's own errno (a deferred write error), or 0.
  int Close();

 private:
  int fd_;
};

/// Where paths start: a folder's descriptor (AT_FDCWD: the working directory) and
/// whether every path must stay beneath it.
struct Root {
  int fd = AT_FDCWD;
  bool beneath = false;
};

/// openat(2) of `path` from `root`: the kernel resolves it with its own rules for
/// links (protected_symlinks and protected_regular included); beneath a folder
/// with openat2(2) RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS, or, where the kernel
/// has no openat2, component by component refusing ".." and every symbolic link.
/// A path leaving the folder fails with EXDEV. Returns the descriptor, or -1 with
/// errno set.
int OpenIn(const Root& root, const std::string& path, int flags, mode_t mode = 0);

/// For tests: acts as if the kernel had no openat2 (true) or as it finds (false).
void PretendNoOpenat2(bool pretend);

/// The folder that holds the name at the end of a path, open (O_PATH), and that
/// name; the name is never empty, "." or "..".
struct Place {
  Fd dir;
  std::string name;
};

/// The Place of `path`, or the FileError of its folder: missing (3), not to be
/// searched (5), or the path names a folder (5).
Place OpenPlace(const Root& root, const std::string& path);

/// The FileError for errno `err` of an operation on `path`: a missing file (2) is
/// told from a missing folder on the way (3); leaving a folder is refused (5).
[[noreturn]] void ThrowFileError(int err, const Root& root, const std::string& path);

/// Writes all of `data` at the file's offset, or at `offset` when it is not -1;
/// returns 0 or errno.
int WriteAll(int fd, std::string_view data, off_t offset = -1);

// --- what a save keeps (files_posix_keep.cpp) ---------------------------------

/// The chattr flags of an open file; 0 where its file system has none.
int FlagsOf(int fd);

/// Whether the folder open as `dir` (O_PATH will do) only takes new names and
/// never lets one go (chattr +a or +i).
bool FolderIsAppendOnly(int dir);

/// Whether user `uid` (with its groups from the group database) may write the
/// file whose status is `st` and whose access ACL, if any, is `acl` (the
/// system.posix_acl_access value), as the kernel decides, deny entries included.
/// False for a user the database does not know: its groups cannot be told.
bool MayWrite(uid_t uid, const struct stat& st, const std::string& acl);

/// The access ACL of an open file; empty where it has none.
std::string AccessAcl(int fd);

/// Makes the new file `to` (this run's own) carry exactly what the file `from`
/// (status `st`) has: owner, group, mode, ACL, extended attributes and flags.
/// False, with `to` unchanged or changed only in ways no one can use before it
/// is removed, when this run cannot give it all of that.
bool CopyEverything(int from, const struct stat& st, int to);

/// Sets the permissions of a new helper file (this run's own) so that exactly
/// the users who may write the list `st` (ACL `acl`) get `perm` (a mask of 4 and
/// 2) on it, reading only those who may also read the list, and nobody else
/// anything; as far as the file system can say it.
void GrantToWritersOf(int fd, const struct stat& st, const std::string& acl, unsigned perm);

// --- the save and the lock ------------------------------------------------------

/// The one file a save may write, for a run that opened its list once: the file
/// found at the name (by device and inode), or none where there was none.
struct Pin {
  bool exists = false;
  dev_t device = 0;
  ino_t inode = 0;
  bool Is(const struct stat& st) const {
    return exists && st.st_dev == device && st.st_ino == inode;
  }
  void To(const struct stat& st) {
    exists = true;
    device = st.st_dev;
    inode = st.st_ino;
  }
};

/// What files_posix.h's SaveFile does (see base/filesystem.h). With `pin`, a link
/// at the name is not followed and any file but the pinned one is refused (5), a
/// file found where none was pinned makes the command start over (FileAppeared),
/// and `pin` then holds the file saved (a new one after a rename).
void Save(const Root& root, const std::string& path, std::span<const std::string_view> parts,
          Pin* pin = nullptr);

/// The byte of a file, far beyond any end, on which every writer also takes a lock
/// (files_posix_lock.cpp).
inline constexpr off_t kFarByte = static_cast<off_t>(1) << 62;

/// What files_posix.h's Lock does (see base/filesystem.h), every wait ending by
/// `deadline`.
std::unique_ptr<FileLock> TakeLock(const Root& root, const std::string& path, Deadline deadline);

/// The recovery step, run once the lock `lock` (from TakeLock) is held and before
/// the list is read: see journal.cpp. Taking the lock itself never writes the list.
void Recover(FileLock& lock);

/// The extended attribute an in-place save puts on the list from just before its
/// journal is written until it is emptied (S2-S4 of journal.cpp): the journal's
/// absolute path. A journal there counts only where it is whole.
inline constexpr char kJournalAttribute[] = "user.flashtool.journal";

/// The absolute path the kernel keeps for an open descriptor; empty where it has
/// none (no /proc, or removed).
std::string PathOf(int fd);

/// Just before a rename replaces the file `st`: removes the name of the lock file
/// this process holds for it (still held), so that no lock file named after a file
/// that no longer has a name is left by a run killed after the rename. The
/// in-place save has no journal from then on.
void UnnameLockFile(const struct stat& st);

/// Whether the file `st` is mounted on a name of its own somewhere (a bind mount of
/// the file alone): that name would go on showing the old file once this one is
/// replaced. A mount in another mount namespace is not seen. True where the mount
/// table cannot be read. Safe from any thread; the table is read again only after
/// a mount or unmount in this namespace.
bool MountedElsewhere(const struct stat& st);

/// The absolute path of the lock file HeldLockFile gives; empty where it has none.
std::string HeldLockPath(const struct stat& st);

/// The lock file this process holds for the file `st` (by device and inode), which
/// an in-place save uses as its journal; -1 where it holds none (no lock, or the
/// lock held on the file itself).
int HeldLockFile(const struct stat& st);

/// The identity of a file: device, inode and birth time (nanoseconds; 0 where the
/// file system keeps none), so that a journal never applies to a later file that got
/// the same inode number. A journal records it without the device (KeyOf).
struct Identity {
  uint64_t device = 0;
  uint64_t inode = 0;
  uint64_t birth = 0;
};
Identity IdentityOf(int fd, const struct stat& st);

/// The hidden names a file's helper files have in the folder `dir` that holds it,
/// from its identity: `.flashtool-DEV-INO<suffix>`, DEV 0 where the file is on its
/// folder's file system (all but a file mounted on a name of its own). So the names
/// stay the same when the file system is mounted again under another device number
/// (btrfs and overlay file systems get a new one at every mount).
std::string IdentityName(const struct stat& st, std::string_view suffix, int dir);

/// The hidden helper file names beside a name: `.NAME<suffix>`; a NAME longer than
/// 200 bytes is cut there and followed by a checksum of the whole name.
std::string HelperName(const std::string& name, std::string_view suffix);

/// Whether this thread holds the lock of the new file at `place` (taken when no
/// file was there) and has not given a file that name yet: its save then only
/// creates the file, never replaces or rewrites one that appeared meanwhile.
bool CreatingNewFile(const Place& place);

/// Where this thread holds the lock of the new file at `place`, also takes the lock
/// of the file open as `file` (to be linked in at that name) by its identity.
void LockNewFile(const Place& place, int file);

/// The new file at `place` has its name: this thread's later saves of it go the
/// existing file's way, under the lock LockNewFile took.
void NewFileNamed(const Place& place);

/// How the named file of a new list ends, where the file system has no unnamed ones:
/// `.NAME.PID-N.flashtool-tmp` (HelperName), held by its maker while it writes it.
inline constexpr char kNewFileSuffix[] = ".flashtool-tmp";

/// Whether `name` is a lock file (`.flashtool-DEV-INO.lock`, or a later slot of it)
/// of the file `st` by its inode, under any device number: btrfs and overlay file
/// systems get a new one at every mount, so a journal the list records is found
/// after a remount too.
bool NamedAfterInode(std::string_view name, const struct stat& st);

/// Whether `entry` is a named file of a new list at `name` (see kNewFileSuffix).
bool IsNewFileOf(std::string_view entry, const std::string& name);

/// Removes, from the folder `dir`, empty lock files that killed runs left (of
/// writers of the list `list` with ACL `acl`, held by no one, but `own`), and named
/// files of a new list at `new_name` no one holds, among the first entries only:
/// tidiness, never a journal.
void RemoveLeftLocks(int dir, const std::string& own, const struct stat& list,
                     const std::string& acl, const std::string& new_name);

/// Whether the file open as `fd` is on a file system that gives files no lasting
/// identity and no place to record a journal: through FUSE without extended
/// attributes (exFAT), where inode numbers are handed out anew after a remount or
/// once the kernel forgets the file. A file there has one name (a file with several
/// is refused through FUSE), so its lock file and journal are found from that name.
bool KeyedByName(int fd);

/// What a file's lock file and journal are found by: the identity a journal records
/// for it, and the lock file's name in the folder that holds the file's own name.
/// Inode and birth, for the lock file IdentityName in the folder `dir`: a journal
/// records no device number, which btrfs and overlay file systems change at every
/// mount, and is only ever found beside the list or through the list's own record,
/// on the list's file system; where KeyedByName, the
/// file's own name `name`, ASCII letters folded as exFAT folds them
/// (`.flashtool-name-SUM.lock`), so that a journal is found after a remount and
/// never applied to another file, which the content check of S0 rules out too.
struct FileKey {
  journal::Identity id;
  std::string lock_name;
};
FileKey KeyOf(int fd, const struct stat& st, const std::string& name, int dir);

/// The identity the journal of the lock file this process holds for the file `st`
/// records (see KeyOf); all zero where it holds none.
journal::Identity HeldLockIdentity(const struct stat& st);

/// S0 of journal.cpp for the journal in the lock file `lock` of the file open as
/// `file` (`readable`: open for reading too), whose journal records `id`. Needs
/// the lock.
journal::Recovered RecoverJournal(int lock, int file, bool readable, const journal::Identity& id);

}  // namespace flashtool::posix
