// Test support: a held folder in memory, with links, for the host's unit tests.
#pragma once

#include <map>
#include <string>

#include "platform/files.h"
#include "testing/memory_files.h"

namespace flashtool {

/// `files` seen as a held folder. A name in `links` leads to the name it maps to
/// (inside the folder, followed again if that is a link too): reads, saves and
/// final names go by where it leads.
class MemoryFolder : public Folder {
 public:
  MemoryFileSystem files;
  std::map<std::string, std::string> links;

  bool FileExists(const std::string& path) override { return files.FileExists(Resolve(path)); }
  std::string ReadFile(const std::string& path, size_t line_limit = kWholeFile) override {
    return files.ReadFile(Resolve(path), line_limit);
  }
  void SaveFile(const std::string& path, std::span<const std::string_view> parts) override {
    files.SaveFile(Resolve(path), parts);
  }
  using FileSystem::Lock;
  using FileSystem::SaveFile;
  std::unique_ptr<FileLock> Lock(const std::string& path, Deadline deadline) override {
    return files.Lock(Resolve(path), deadline);
  }
  /// A name in `links` is refused, as a link at the end of a path is on disk.
  using Folder::OpenList;
  std::unique_ptr<OpenedList> OpenList(const std::string& path, Deadline deadline) override;
  std::unique_ptr<ReadableFile> OpenForReading(const std::string& path) override;
  std::string FinalName(const std::string& path) override;
  std::vector<std::string> List() override;

 private:
  std::string Resolve(std::string path) const;
};

}  // namespace flashtool
