// Test support: a file system held in memory, for unit tests of the commands.
#pragma once

#include <map>
#include <optional>
#include <set>

#include "base/filesystem.h"

namespace flashtool {

/// Files and folders in memory, with injected failures and counts of what was
/// written and locked.
class MemoryFileSystem : public FileSystem {
 public:
  std::map<std::string, std::string> files;
  /// Paths that are folders: not files, and refused as files.
  std::set<std::string> directories;
  /// When set, every SaveFile fails with this code, and `fail_reason`.
  std::optional<int> fail_writes;
  std::string fail_reason;
  int writes = 0;
  /// Locks taken, and how many are held right now.
  int locks = 0;
  int locks_held = 0;

  bool FileExists(const std::string& path) override;
  std::string ReadFile(const std::string& path, size_t line_limit = kWholeFile) override;
  void SaveFile(const std::string& path, std::span<const std::string_view> parts) override;
  using FileSystem::Lock;
  using FileSystem::SaveFile;
  std::unique_ptr<FileLock> Lock(const std::string& path, Deadline deadline) override;
};

}  // namespace flashtool
