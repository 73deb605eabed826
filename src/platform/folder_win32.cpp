#include <windows.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/errors.h"
#include "platform/files.h"
#include "platform/win32_text.h"

// A folder held open on Windows, for the HTTP host. Windows XP has no handle-relative
// open, so the folder and every folder on the way to a file are held open without
// FILE_SHARE_DELETE while the file is used: none of them can be renamed, deleted or
// put elsewhere meanwhile, and the path checked is the path used. A folder on the way
// that is a reparse point (a junction or a symbolic link, which may lead anywhere) is
// refused, and so is a file that is one. Paths go to the system in their \\?\ form:
// no name is taken for a device (CON, NUL) and there is no MAX_PATH limit. Reads,
// saves and locks are then the disk file system's own, on that path. Every function
// used exists on Windows XP.

namespace flashtool {
namespace {

[[noreturn]] void ThrowError(DWORD error) { throw FileError(static_cast<int>(error)); }

class Handle {
 public:
  explicit Handle(HANDLE handle = INVALID_HANDLE_VALUE) : handle_(handle) {}
  Handle(Handle&& other) noexcept : handle_(std::exchange(other.handle_, INVALID_HANDLE_VALUE)) {}
  Handle& operator=(Handle&&) = delete;
  ~Handle() {
    if (valid()) CloseHandle(handle_);
  }
  HANDLE get() const { return handle_; }
  bool valid() const { return handle_ != INVALID_HANDLE_VALUE; }

 private:
  HANDLE handle_;
};

// Share modes that let others read and write, but not rename or delete.
constexpr DWORD kShareAllButDelete = FILE_SHARE_READ | FILE_SHARE_WRITE;

// An existing folder (or file), opened for reading without following a reparse point
// at its end. Read access takes part in share-mode checks, which attribute access
// alone would not.
Handle OpenFolderNoFollow(const std::wstring& path) {
  return Handle(CreateFileW(path.c_str(), GENERIC_READ, kShareAllButDelete, nullptr, OPEN_EXISTING,
                            FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
}

DWORD AttributesOf(const Handle& handle) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(handle.get(), &info)) ThrowError(GetLastError());
  return info.dwFileAttributes;
}

std::wstring FullPath(const std::wstring& path) {
  std::wstring full(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n =
        GetFullPathNameW(path.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    if (n == 0) ThrowError(GetLastError());
    if (n < full.size()) {
      full.resize(n);
      return full;
    }
    full.resize(n);
  }
}

std::wstring LongForm(const std::wstring& full) {
  if (full.compare(0, 4, L"\\\\?\\") == 0) return full;
  if (full.compare(0, 2, L"\\\\") == 0) return L"\\\\?\\UNC\\" + full.substr(2);
  return L"\\\\?\\" + full;
}

// The names of `path` from the folder down. An absolute path, a drive or stream
// (":"), or ".." above the folder leaves it (error 5); a name that Windows would
// shorten (a trailing dot or blank) is not a name it can make (error 123).
std::vector<std::wstring> NamesBeneath(const std::string& path) {
  if (!path.empty() && (path.front() == '/' || path.front() == '\\')) {
    ThrowError(ERROR_ACCESS_DENIED);
  }
  if (path.find(':') != std::string::npos) ThrowError(ERROR_ACCESS_DENIED);
  std::vector<std::wstring> names;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find_first_of("/\\", start);
    if (end == std::string::npos) end = path.size();
    const std::string name = path.substr(start, end - start);
    start = end + 1;
    if (name.empty() || name == ".") continue;
    if (name == "..") {
      if (names.empty()) ThrowError(ERROR_ACCESS_DENIED);
      names.pop_back();
      continue;
    }
    if (name.back() == '.' || name.back() == ' ') ThrowError(ERROR_INVALID_NAME);
    names.push_back(Widen(CP_UTF8, name));
  }
  return names;
}

// A path beneath the folder, checked, with the folders on its way held.
struct Beneath {
  std::vector<Handle> held;
  std::wstring wide;
  std::string utf8;
};

class Win32ReadableFile : public ReadableFile {
 public:
  Win32ReadableFile(Handle handle, std::uint64_t size, std::string name)
      : handle_(std::move(handle)), size_(size), name_(std::move(name)) {}
  std::uint64_t Size() const override { return size_; }
  std::string FinalName() const override { return name_; }
  size_t Read(char* buffer, size_t n) override {
    DWORD got = 0;
    const DWORD want = static_cast<DWORD>(std::min<size_t>(n, 1u << 30));
    if (!::ReadFile(handle_.get(), buffer, want, &got, nullptr)) ThrowError(GetLastError());
    return got;
  }

 private:
  Handle handle_;
  std::uint64_t size_;
  std::string name_;
};

// The long name of the last part of `wide`, as the folder holding it lists it.
std::string LongNameOf(const std::wstring& wide) {
  WIN32_FIND_DATAW found;
  const HANDLE search = FindFirstFileW(wide.c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) ThrowError(GetLastError());
  FindClose(search);
  return Narrow(CP_UTF8, found.cFileName);
}

class Win32Folder : public Folder {
 public:
  Win32Folder(Handle handle, std::wstring root)
      : handle_(std::move(handle)), root_(std::move(root)) {}

  bool FileExists(const std::string& path) override {
    try {
      return DiskFileSystem().FileExists(Resolve(path).utf8);
    } catch (const FileError& e) {
      // A folder on the way that is missing, or a file, leaves nothing there.
      if (e.code() == ERROR_PATH_NOT_FOUND) return false;
      throw;
    }
  }

  std::string ReadFile(const std::string& path, size_t line_limit) override {
    const Beneath file = Resolve(path);
    return DiskFileSystem().ReadFile(file.utf8, line_limit);
  }

  void SaveFile(const std::string& path, std::span<const std::string_view> parts) override {
    const Beneath file = Resolve(path);
    DiskFileSystem().SaveFile(file.utf8, parts);
  }

  std::unique_ptr<FileLock> Lock(const std::string& path) override {
    const Beneath file = Resolve(path);
    return DiskFileSystem().Lock(file.utf8);
  }

  std::unique_ptr<ReadableFile> OpenForReading(const std::string& path) override {
    const Beneath file = Resolve(path);
    // Without FILE_FLAG_BACKUP_SEMANTICS a folder cannot be opened (error 5).
    Handle handle(CreateFileW(
        file.wide.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
        nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    if (!handle.valid()) ThrowError(GetLastError());
    if (GetFileType(handle.get()) != FILE_TYPE_DISK) ThrowError(ERROR_ACCESS_DENIED);
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(handle.get(), &info)) ThrowError(GetLastError());
    if (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) {
      ThrowError(ERROR_ACCESS_DENIED);
    }
    const std::uint64_t size = (std::uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
    return std::make_unique<Win32ReadableFile>(std::move(handle), size, LongNameOf(file.wide));
  }

  std::string FinalName(const std::string& path) override {
    const Beneath file = Resolve(path);
    if (!DiskFileSystem().FileExists(file.utf8)) ThrowError(ERROR_FILE_NOT_FOUND);
    return LongNameOf(file.wide);
  }

  std::vector<std::string> List() override {
    WIN32_FIND_DATAW found;
    const HANDLE search = FindFirstFileW((root_ + L"\\*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) ThrowError(GetLastError());
    std::vector<std::string> names;
    do {
      const std::wstring_view name = found.cFileName;
      if (name != L"." && name != L"..") names.push_back(Narrow(CP_UTF8, name));
    } while (FindNextFileW(search, &found));
    FindClose(search);
    return names;
  }

 private:
  Beneath Resolve(const std::string& path) const {
    const std::vector<std::wstring> names = NamesBeneath(path);
    Beneath out;
    out.wide = root_;
    for (size_t i = 0; i + 1 < names.size(); ++i) {
      out.wide += L'\\';
      out.wide += names[i];
      Handle folder = OpenFolderNoFollow(out.wide);
      if (!folder.valid()) {
        const DWORD error = GetLastError();
        ThrowError(error == ERROR_FILE_NOT_FOUND ? ERROR_PATH_NOT_FOUND : error);
      }
      const DWORD attributes = AttributesOf(folder);
      if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) ThrowError(ERROR_ACCESS_DENIED);
      if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) ThrowError(ERROR_PATH_NOT_FOUND);
      out.held.push_back(std::move(folder));
    }
    if (names.empty()) {
      // The folder itself; without the separator "\\?\C:" would be the volume.
      out.wide += L'\\';
    } else {
      out.wide += L'\\';
      out.wide += names.back();
      // The file itself may be missing; where it is a reparse point it is refused.
      const Handle file(CreateFileW(
          out.wide.c_str(), FILE_READ_ATTRIBUTES,
          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
          FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
      if (file.valid() && (AttributesOf(file) & FILE_ATTRIBUTE_REPARSE_POINT)) {
        ThrowError(ERROR_ACCESS_DENIED);
      }
    }
    out.utf8 = Narrow(CP_UTF8, out.wide);
    return out;
  }

  Handle handle_;
  std::wstring root_;
};

}  // namespace

std::unique_ptr<Folder> OpenFolder(const std::string& folder) {
  std::wstring root = LongForm(FullPath(Widen(CP_UTF8, folder)));
  // "\\?\C:\" keeps its separator; any other trailing one goes.
  while (root.size() > 7 && root.back() == L'\\') root.pop_back();
  // The folder itself may be reached through a junction: what is held is its target.
  Handle handle(CreateFileW(root.c_str(), GENERIC_READ, kShareAllButDelete, nullptr, OPEN_EXISTING,
                            FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!handle.valid()) ThrowError(GetLastError());
  if (!(AttributesOf(handle) & FILE_ATTRIBUTE_DIRECTORY)) ThrowError(ERROR_PATH_NOT_FOUND);
  if (root.back() == L'\\') root.pop_back();
  return std::make_unique<Win32Folder>(std::move(handle), std::move(root));
}

}  // namespace flashtool
