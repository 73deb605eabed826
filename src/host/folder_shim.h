// Stand-in for the folder handle of the platform layer until it lands there.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/files.h"

namespace flashtool {

/// An open regular file, read from start to end (a served file is streamed from it).
class ReadableFile {
 public:
  virtual ~ReadableFile() = default;
  /// Its size when it was opened.
  virtual std::uint64_t Size() const = 0;
  /// Reads up to `n` bytes into `buffer`; 0 at the end. Throws FileError.
  virtual size_t Read(char* buffer, size_t n) = 0;
};

/// A folder held open; every path given to it is resolved beneath it.
class Folder : public FileSystem {
 public:
  /// `path` opened for streaming: a regular file only.
  virtual std::unique_ptr<ReadableFile> OpenForReading(const std::string& path) = 0;
};

/// Opens and holds `folder`. Throws FileError.
std::unique_ptr<Folder> OpenFolder(const std::string& folder);

}  // namespace flashtool
