/*
 * Presents one folder on disk as a Folder whose operations take names relative to its root.
 * OpenFolder resolves the root to its real path once; each later name is joined to it, resolved
 * through symlinks and refused with a FileError when the result lies outside. Checks, whole-file
 * reads, saves and locks then go to DiskFileSystem, while OpenForReading hands out a stream of its
 * own.
 */
#include "host/folder_shim.h"

#include <filesystem>
#include <fstream>

#include "base/errors.h"

namespace flashtool {
namespace {

namespace fs = std::filesystem;

class StreamFile : public ReadableFile {
 public:
  StreamFile(const fs::path& path, std::uint64_t size) : in_(path, std::ios::binary), size_(size) {
    if (!in_) throw FileError(kErrorAccessDenied);
  }
  std::uint64_t Size() const override { return size_; }
  size_t Read(char* buffer, size_t n) override {
    in_.read(buffer, static_cast<std::streamsize>(n));
    // A short read at the end of the file sets eof and fail but not bad, so the last bytes are
    // still returned and the next call gives 0.
    if (in_.bad()) throw FileError(kErrorAccessDenied);
    return static_cast<size_t>(in_.gcount());
  }

 private:
  std::ifstream in_;
  std::uint64_t size_;
};

class PathFolder : public Folder {
 public:
  explicit PathFolder(fs::path root) : root_(std::move(root)) {}
  bool FileExists(const std::string& path) override {
    return DiskFileSystem().FileExists(Under(path));
  }
  std::string ReadFile(const std::string& path, size_t line_limit) override {
    return DiskFileSystem().ReadFile(Under(path), line_limit);
  }
  void SaveFile(const std::string& path, std::span<const std::string_view> parts) override {
    DiskFileSystem().SaveFile(Under(path), parts);
  }
  using FileSystem::SaveFile;
  std::unique_ptr<FileLock> Lock(const std::string& path) override {
    return DiskFileSystem().Lock(Under(path));
  }
  std::unique_ptr<ReadableFile> OpenForReading(const std::string& path) override {
    std::error_code ec;
    const fs::path resolved = fs::canonical(root_ / path, ec);
    if (ec) throw FileError(kErrorFileNotFound);
    // Compares whole path parts: with root /srv/g, /srv/gx/a.txt becomes ../gx/a.txt and is
    // refused, though as text it starts with the root.
    const fs::path relative = resolved.lexically_relative(root_);
    if (relative.empty() || *relative.begin() == "..") throw FileError(kErrorAccessDenied);
    if (!fs::is_regular_file(resolved, ec)) throw FileError(kErrorAccessDenied);
    return std::make_unique<StreamFile>(resolved, fs::file_size(resolved, ec));
  }

 private:
  // The checks the kernel makes for a real folder handle, done by name here.
  std::string Under(const std::string& path) const {
    const fs::path target = root_ / path;
    std::error_code ec;
    const fs::file_status link = fs::symlink_status(target, ec);
    fs::path resolved;
    // symlink_status does not follow the last link, so a dangling link counts as existing and is
    // refused when canonical fails on it.
    if (fs::exists(link)) {
      resolved = fs::canonical(target, ec);
      if (ec || !fs::is_regular_file(resolved, ec) || resolved.extension() != target.extension()) {
        throw FileError(kErrorAccessDenied);
      }
    } else {
      // Resolves the part of the path that exists, so that a new file can be named.
      resolved = fs::weakly_canonical(target, ec);
      if (ec || fs::is_symlink(link)) throw FileError(kErrorAccessDenied);
    }
    const fs::path relative = resolved.lexically_relative(root_);
    if (relative.empty() || *relative.begin() == "..") throw FileError(kErrorAccessDenied);
    return target.string();
  }
  fs::path root_;
};

}  // namespace

std::unique_ptr<Folder> OpenFolder(const std::string& folder) {
  std::error_code ec;
  fs::path root = fs::canonical(folder, ec);
  if (ec || !fs::is_directory(root)) throw FileError(kErrorPathNotFound);
  return std::make_unique<PathFolder>(std::move(root));
}

}  // namespace flashtool
