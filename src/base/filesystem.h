// Whole-file access as the commands use it: existence, reading, saving and the lock
// that serialises the runs changing one file. The disk backends live in platform/;
// unit tests use an in-memory one.
#pragma once

#include <cstddef>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/deadline.h"

namespace flashtool {

/// How long a command waits for a file that another run or program is using (its
/// turn in the host, the lock, a reader, a holder on Windows), all waits together,
/// before it reports error 32.
inline constexpr int kLockWaitMs = 2000;

/// The deadline of a command that starts now: kLockWaitMs from now.
inline Deadline DeadlineFromNow() {
  return std::chrono::steady_clock::now() + std::chrono::milliseconds(kLockWaitMs);
}

/// ReadFile's default: no limit on the lines read.
inline constexpr size_t kWholeFile = std::numeric_limits<size_t>::max();

/// Held while a run reads and rewrites files; released when destroyed, and always
/// when the process ends, however it ends.
class FileLock {
 public:
  virtual ~FileLock() = default;
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  /// True when `path` names a file; a directory does not count. False only when
  /// nothing is there: the file or a folder on its way is missing, or a file stands
  /// where a folder should (on POSIX also a name too long to exist). Any other failure
  /// to tell is a FileError, never "missing": on POSIX a folder that may not be
  /// searched (error 5), and something that is neither a file nor a folder (a FIFO,
  /// socket or device: error 5); on Windows a name it cannot look up (error 123).
  virtual bool FileExists(const std::string& path) = 0;

  /// The content of the file. With `line_limit`, reading may stop once that many
  /// line ends (CR) or a Ctrl+Z have been read: the result holds at least those
  /// lines whole, so a list is read only as far as its places (the POSIX backend
  /// stops soon after them; the Windows one reads the whole file). On Windows a
  /// file that another program holds open against reading is waited for until the
  /// deadline of the lock this file system gave out for it (kLockWaitMs from now
  /// where none is held), then error 32. Throws FileError.
  virtual std::string ReadFile(const std::string& path, size_t line_limit = kWholeFile) = 0;

  /// Replaces the content of the file with the concatenation of `parts`, or creates
  /// it. A folder, a file this run may not write, and something that is neither a
  /// file nor a folder (a FIFO, socket or device) are refused (error 5). A failed
  /// save leaves the old content and nothing beside it.
  ///
  /// What a reader sees: a run holding Lock(path) sees the old content or the new,
  /// never part of a save. A reader that takes no lock (a movie loading the list)
  /// sees the old or the new content where the file is replaced by a new one, and
  /// may see an in-place save half-done: the new content up to a point and the old
  /// after it (never a missing or empty file).
  /// - POSIX: the save lands wherever this run may write the file, and the file
  ///   keeps its owner, group, permission bits, ACL, extended attributes and chattr
  ///   flags whoever saves: nobody gains or loses access. A new file is written
  ///   unnamed (where the file system has no unnamed files, under a name of its own)
  ///   and linked in where no file is (FileAppeared where one is); an existing one is
  ///   replaced by a complete copy (rename) where that provably keeps all that (root,
  ///   one name, a local file system), and otherwise rewritten in place behind a
  ///   journal kept in its lock file, which the next writer finishes once it has the
  ///   lock if this run was killed. The protocol is written down in
  ///   platform/files_posix_save.cpp. The name at `path` is resolved by the kernel
  ///   with its own rules for links; a symbolic link stays and the file it leads to
  ///   gets the content.
  /// - Windows: an existing file is rewritten in place, so it keeps everything
  ///   (owner, access rules, marks, other names, streams), which needs only the
  ///   right to write it. Where its folder allows, it is rewritten behind the same
  ///   journal as on POSIX, kept in a hidden file beside it named by the file
  ///   (`.flashtool-INDEX.journal`), from which the next run taking its lock (Lock)
  ///   finishes a save that was killed, where the file is torn as that save tears
  ///   it (any other content is kept); elsewhere a save stopped part-way leaves the new
  ///   content followed by the rest of the old (never a shorter or empty file). A
  ///   failed write puts the old content back. A new file is written beside `path`
  ///   and renamed into place, never over a file (FileAppeared where another run made
  ///   one meanwhile, under any spelling of its name). A read-only file is refused
  ///   (error 5); one that another program holds open without letting others write is
  ///   waited for until the deadline of its lock (as ReadFile), then error 32. The
  ///   protocol is written down in platform/files_win32_save.cpp.
  /// Throws FileError.
  virtual void SaveFile(const std::string& path, std::span<const std::string_view> parts) = 0;

  /// Takes the exclusive lock for changing `path` (its own, not its folder's),
  /// waiting until `deadline` at the latest for another run or thread to release it
  /// (every wait in taking it, recovery's included, shares that one deadline); throws
  /// FileError(32) when it cannot be had by then. A lock that is free is had even
  /// after the deadline. While it is held no save of this file by
  /// another run is under way, so a reader holding it (the host serving a list)
  /// reads a whole list. Only a run that may write the file takes it; for any other
  /// run it is had at once and holds nothing (the save, if any, is refused).
  /// Where it lives:
  /// - POSIX: one lock per file, whatever name it is reached by: an OFD write lock
  ///   (tied to its open file, so threads exclude each other too, and dropped by
  ///   the kernel when the process ends) on a hidden file named from the file's
  ///   device and inode, `.flashtool-DEV-INO.lock` (DEV 0 where the file is on its
  ///   folder's file system; from its name where the file system keeps no lasting
  ///   inode), in the folder holding the file's own name, which only the file's
  ///   writers may open and which its holder removes. Something planted at those
  ///   names that stays moves the lock to the next of a few names, then onto the file
  ///   itself, as where no lock file can be had (a folder this run may not change or
  ///   only add to). Once it is had, as a step of its own, a save that a killed run
  ///   left in the journal is finished or dropped (taking the lock writes no file). A
  ///   file that does not exist yet has a lock that holds no name (only a folder that
  ///   never lets a name go is locked itself): its save creates the file only where
  ///   none is, and
  ///   throws FileAppeared, having written nothing, where another run made it
  ///   meanwhile; RunCommand then starts the command over.
  /// - Windows: an existing file is locked on itself, by one byte far beyond its
  ///   end (so every name of the file shares the lock), through a handle that only
  ///   reads (so no reader is kept out) and that a run takes only after proving it
  ///   may write the file. A file that does not exist yet is locked by a byte of
  ///   `NAME.flashtool-lock` beside `path`, which its holder made (or took over from
  ///   a run of its own user that was killed) and removes, and which keeps other
  ///   runs off the file its holder creates until that run ends. Anything else at
  ///   that name (a link, a folder, a file someone else made or this run may not
  ///   open) is left alone and holds no one up. Either lock is gone once its holder
  ///   closes it or ends, however it ends. Once the lock is had, as a step of its
  ///   own, a save that a killed run left in the journal is finished or dropped.
  /// Where nothing can hold it (a missing folder, a bad name) the lock is had
  /// without it: the save itself reports what is wrong.
  virtual std::unique_ptr<FileLock> Lock(const std::string& path, Deadline deadline) = 0;

  /// Lock with the deadline of a command that starts now.
  std::unique_ptr<FileLock> Lock(const std::string& path) { return Lock(path, DeadlineFromNow()); }

  void SaveFile(const std::string& path, std::string_view content) {
    SaveFile(path, std::span<const std::string_view>(&content, 1));
  }
};

}  // namespace flashtool
