// Whole-file access: existence, reading, crash-safe replacement and the lock that
// serialises the runs changing files in one folder. The real disk is one
// implementation; unit tests use MemoryFileSystem (memory_files.h).
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace flashtool {

/// Held while a run reads and rewrites files; released when destroyed, and always
/// when the process ends, however it ends.
class FileLock {
 public:
  virtual ~FileLock() = default;
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  /// True when `path` names a file; a directory does not count.
  virtual bool FileExists(const std::string& path) = 0;

  /// The whole content of the file. Throws FileError.
  virtual std::string ReadFile(const std::string& path) = 0;

  /// Replaces the file with the concatenation of `parts`, or creates it. The new
  /// content reaches the disk before it replaces the old one in a single step: on
  /// any failure the old file stays exactly as it was and nothing else is left
  /// behind. An existing file keeps its permission bits. Throws FileError.
  virtual void ReplaceFile(const std::string& path, std::span<const std::string_view> parts) = 0;

  /// Takes the exclusive lock for changing `path`, waiting about two seconds at most
  /// for another run to release it; throws FileError(32) when it cannot be had.
  virtual std::unique_ptr<FileLock> Lock(const std::string& path) = 0;

  void ReplaceFile(const std::string& path, std::string_view content) {
    ReplaceFile(path, std::span<const std::string_view>(&content, 1));
  }
};

/// The machine's own file system.
FileSystem& DiskFileSystem();

/// The current directory with a trailing path separator.
std::string CurrentWorkDir();

/// `file_name` as a path on this platform: on POSIX each "\" becomes "/".
std::string NativeFileName(std::string file_name);

}  // namespace flashtool
