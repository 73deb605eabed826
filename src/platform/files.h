// The machine's own file system behind the FileSystem interface: the working
// directory's (as the command line names files) and a folder held open (as the
// HTTP host serves one).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/filesystem.h"

namespace flashtool {

/// The machine's own file system; relative paths start at the working directory.
FileSystem& DiskFileSystem();

/// An open regular file, read from start to end (a served file is streamed from it).
class ReadableFile {
 public:
  virtual ~ReadableFile() = default;
  /// Its size when it was opened.
  virtual std::uint64_t Size() const = 0;
  /// Reads up to `n` bytes into `buffer`; 0 at the end. Throws FileError.
  virtual size_t Read(char* buffer, size_t n) = 0;
  /// The file's own name as the opened file knows it: the last part of its real
  /// path, every link followed (on Windows its long name). What kind of file it is
  /// goes by this name, not by the one asked for.
  virtual std::string FinalName() const = 0;
  /// Text that differs between two versions of the file, taken when it was opened
  /// without reading it: which file it is (its device and file number), its size and
  /// when it was last written. A validator for caches.
  virtual std::string Version() const = 0;
};

/// A list opened once for a run that changes it: see Folder::OpenList. Holds the
/// list's lock until destroyed.
class OpenedList : public FileLock {
 public:
  /// Whether a file was there when it was opened (false: the first save creates it).
  virtual bool Exists() const = 0;
  /// Its size when it was opened (0 where there was none).
  virtual std::uint64_t Size() const = 0;
  /// The content, as FileSystem::ReadFile reads it, of the file opened (or saved
  /// since). Throws FileError.
  virtual std::string Read(size_t line_limit) = 0;
  /// Saves as FileSystem::SaveFile does, into the file opened (or saved since) and
  /// nothing else: whatever has been put at its name meanwhile is refused (5).
  /// Throws FileError.
  virtual void Save(std::span<const std::string_view> parts) = 0;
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

  /// The own name of the file at `path` (see ReadableFile::FinalName). Throws
  /// FileError: missing (2 or 3), not a regular file (5). For a link that leads
  /// nowhere, the name a save through it would create; a link leading on to another
  /// link or out of the folder is no file (5, with a reason).
  virtual std::string FinalName(const std::string& path) = 0;

  /// Takes the lock of the file at `path` (as Lock does) and opens it once, for a run
  /// that reads and saves it by this one name: a link at the end of the path is not
  /// followed but refused, and so is a file with other names (a link count above
  /// one) and anything but a regular file (FileError 5, with a reason). Where no
  /// file is, the first save creates one only where none has appeared meanwhile.
  /// Every wait ends by `deadline`, as for Lock.
  virtual std::unique_ptr<OpenedList> OpenList(const std::string& path, Deadline deadline) = 0;

  /// OpenList with the deadline of a command that starts now.
  std::unique_ptr<OpenedList> OpenList(const std::string& path) {
    return OpenList(path, DeadlineFromNow());
  }

  /// The names of the entries in the folder held (not in whatever is at its path
  /// now), without "." and "..", in no particular order. Throws FileError.
  virtual std::vector<std::string> List() = 0;
};

/// Opens and holds `folder` (any name the platform allows). Throws FileError.
std::unique_ptr<Folder> OpenFolder(const std::string& folder);

/// The current directory with a trailing path separator, only for showing: empty
/// when it is gone or cannot be named. Never throws.
std::string CurrentWorkDir();

}  // namespace flashtool
