// Whole-file access: existence, reading, crash-safe saving and the lock that
// serialises the runs changing one file. Paths are relative to the working
// directory as the command line gives them (or absolute, in tests). The real disk
// is one implementation; unit tests use an in-memory one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace flashtool {

/// How long a run waits for a file that another run or program is using (the
/// lock, a reader, a holder on Windows) before it reports error 32.
inline constexpr int kLockWaitMs = 2000;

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
  /// file that another program holds open against reading is waited for up to
  /// kLockWaitMs, then error 32. Throws FileError.
  virtual std::string ReadFile(const std::string& path, size_t line_limit = kWholeFile) = 0;

  /// Replaces the file with the concatenation of `parts`, or creates it. The new
  /// content reaches the disk before it replaces the old one in a single step: on
  /// any failure the old file stays exactly as it was and nothing else is left
  /// behind. A folder, and a file this run may not write, is refused (error 5).
  /// What an existing file keeps:
  /// - POSIX: its permission bits, its owner and group where this run may set them,
  ///   its ACL, extended attributes and chattr flags; a save that would give anyone
  ///   access the old file did not give is refused (error 5). A symbolic link at
  ///   `path` stays, and the file it leads to is replaced. Something that is neither
  ///   a file nor a folder is refused (error 5).
  /// - Windows: its access rules (DACL) and its hidden, system and not-indexed
  ///   marks; it is marked for backup, and its owner is who saved it. A read-only
  ///   file is refused (error 5); one that another program holds open is waited for
  ///   up to kLockWaitMs, then error 32. The name at `path` itself is replaced.
  /// Throws FileError.
  virtual void SaveFile(const std::string& path, std::span<const std::string_view> parts) = 0;

  /// Takes the exclusive lock for changing `path` (its own, not its folder's),
  /// waiting at most kLockWaitMs for another run or thread to release it; throws
  /// FileError(32) when it cannot be had. The lock is a hidden file beside the file:
  /// - POSIX: `.NAME.flashtool-lock` (NAME cut to 200 bytes) beside the file a
  ///   symbolic link at `path` leads to, held with an OFD write lock, which is tied
  ///   to its open file (so threads exclude each other too) and which the kernel
  ///   drops when the process ends. It carries only the list's write bits: who may
  ///   not change the list cannot take it, and nobody can open it for reading. The
  ///   holder removes it on release; one left by a killed run is taken over.
  /// - Windows: `NAME.flashtool-lock` beside `path`, opened with share mode 0 and
  ///   delete-on-close: no other handle, of this process or another, can open it,
  ///   and it is gone once its holder closes it or ends, however it ends.
  /// Where no lock file can be made (a missing folder, one without write access, a
  /// bad name) the lock is had without one: the save itself reports what is wrong.
  virtual std::unique_ptr<FileLock> Lock(const std::string& path) = 0;

  void SaveFile(const std::string& path, std::string_view content) {
    SaveFile(path, std::span<const std::string_view>(&content, 1));
  }
};

/// The machine's own file system.
FileSystem& DiskFileSystem();

/// An open regular file, read from start to end (a served file is streamed from it).
class ReadableFile {
 public:
  virtual ~ReadableFile() = default;
  /// Its size when it was opened.
  virtual std::uint64_t Size() const = 0;
  /// Reads up to `n` bytes into `buffer`; 0 at the end. Throws FileError.
  virtual size_t Read(char* buffer, size_t n) = 0;
};

/// A folder held open. Every path given to it (relative, "/" separated) is resolved
/// by the kernel beneath this folder: an absolute path, ".." above it, or a symbolic
/// link leading out of it is refused (FileError 5), so renaming the folder or
/// putting another at its old path changes nothing. Reads, saves and locks work as
/// on the disk file system.
class Folder : public FileSystem {
 public:
  /// `path` opened for streaming: a regular file only (a folder, FIFO, socket or
  /// device: FileError 5; missing: FileError 2 or 3). Never blocks on a FIFO.
  virtual std::unique_ptr<ReadableFile> OpenForReading(const std::string& path) = 0;
};

/// Opens and holds `folder` (any name the platform allows). Throws FileError.
std::unique_ptr<Folder> OpenFolder(const std::string& folder);

/// The current directory with a trailing path separator, only for showing: empty
/// when it is gone or cannot be named. Never throws.
std::string CurrentWorkDir();

/// `file_name` as a path relative to the working directory on this platform:
/// leading separators are dropped, and no name at all is the working directory
/// itself ("." on POSIX, ".\" on Windows). On POSIX each "\" becomes "/"; on
/// Windows a ":" (a drive or a stream) is refused with FileError(123).
std::string NativeFileName(std::string file_name);

}  // namespace flashtool
