// A file system held in memory, for unit tests of the commands: files, folders
// and injected failures, with counts of what was written and locked.
#pragma once

#include <map>
#include <optional>
#include <set>

#include "platform/files.h"

namespace flashtool {

/// An in-memory file system for tests: files, folders, and injected failures.
class MemoryFileSystem : public FileSystem {
 public:
  std::map<std::string, std::string> files;
  std::set<std::string> directories;
  /// When set, every SaveFile fails with this code.
  std::optional<int> fail_writes;
  int writes = 0;
  int locks = 0;

  bool FileExists(const std::string& path) override;
  std::string ReadFile(const std::string& path, size_t line_limit = kWholeFile) override;
  void SaveFile(const std::string& path, std::span<const std::string_view> parts) override;
  using FileSystem::SaveFile;
  std::unique_ptr<FileLock> Lock(const std::string& path) override;
};

}  // namespace flashtool
