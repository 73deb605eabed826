#include <windows.h>

#include <algorithm>
#include <climits>

#include "base/errors.h"
#include "platform/files.h"
#include "platform/win32_text.h"

// Paths are the ANSI code page bytes of the command line and the current
// directory, so the file functions used here are the ANSI ones: the bytes reach
// the system exactly as the caller gave them.

namespace flashtool {
namespace {

// How long a run waits for another program (a movie loading the list, another
// run holding the lock) before it reports the file as in use.
constexpr DWORD kWaitLimitMs = kLockWaitMs;

[[noreturn]] void ThrowLastError() { throw FileError(static_cast<int>(GetLastError())); }

class Handle {
 public:
  explicit Handle(HANDLE handle = INVALID_HANDLE_VALUE) : handle_(handle) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { Reset(); }

  HANDLE get() const { return handle_; }
  bool valid() const { return handle_ != INVALID_HANDLE_VALUE; }
  void Reset(HANDLE handle = INVALID_HANDLE_VALUE) {
    if (valid()) CloseHandle(handle_);
    handle_ = handle;
  }
  // Closes and reports a failure of the close itself.
  void Close() {
    const HANDLE handle = handle_;
    handle_ = INVALID_HANDLE_VALUE;
    if (!CloseHandle(handle)) ThrowLastError();
  }

 private:
  HANDLE handle_;
};

// Retries `attempt` with growing, slightly scattered waits while it fails with an
// error that `transient` accepts, for about kWaitLimitMs. Returns the last error,
// or 0 on success.
template <typename Attempt, typename Transient>
DWORD Retry(Attempt attempt, Transient transient) {
  const DWORD start = GetTickCount();
  DWORD wait = 1;
  unsigned jitter = GetCurrentProcessId();
  for (;;) {
    if (attempt()) return 0;
    const DWORD error = GetLastError();
    if (!transient(error) || GetTickCount() - start >= kWaitLimitMs) return error;
    jitter = jitter * 1103515245u + 12345u;
    Sleep(wait + (jitter >> 16) % (wait + 1));
    wait = std::min<DWORD>(wait * 2, 64);
  }
}

bool InUse(DWORD error) { return error == ERROR_SHARING_VIOLATION || error == ERROR_ACCESS_DENIED; }

void WriteAll(HANDLE file, std::string_view data) {
  while (!data.empty()) {
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size(), 1u << 30));
    DWORD written = 0;
    if (!::WriteFile(file, data.data(), chunk, &written, nullptr)) ThrowLastError();
    data.remove_prefix(written);
  }
}

// The new content of a file, written beside it under a fixed name per target.
// Only the holder of the target's lock writes it; one left by a run that was
// killed is simply overwritten by the next. Removed unless committed.
class TempFile {
 public:
  explicit TempFile(const std::string& target)
      : target_(target), name_(target + ".flashtool-tmp") {}
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    file_.Reset();
    if (!committed_) DeleteFileA(name_.c_str());
  }

  void Write(std::span<const std::string_view> parts) {
    // Others may read the half-written file but not write it; hidden until it
    // takes the target's place.
    file_.Reset(CreateFileA(name_.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_HIDDEN, nullptr));
    if (!file_.valid()) ThrowLastError();
    for (std::string_view part : parts) WriteAll(file_.get(), part);
    if (!FlushFileBuffers(file_.get())) ThrowLastError();
    file_.Close();
  }

  // `attributes` are those the file shall have under the target's name.
  void Commit(DWORD attributes) {
    if (!SetFileAttributesA(name_.c_str(), attributes)) ThrowLastError();
    // A program reading the target (a movie loading the list) keeps it from being
    // replaced until it closes it.
    const DWORD error = Retry(
        [&] {
          return MoveFileExA(name_.c_str(), target_.c_str(),
                             MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != FALSE;
        },
        InUse);
    if (error == 0) {
      committed_ = true;
      return;
    }
    throw FileError(InUse(error) ? kErrorSharingViolation : static_cast<int>(error));
  }

 private:
  std::string target_;
  std::string name_;
  Handle file_;
  bool committed_ = false;
};

// A file that exists only while it is held open: it is created without sharing
// and deleted when its handle closes, which the system does for a process however
// it ends, so a crashed run leaves no lock behind.
class LockFile : public FileLock {
 public:
  explicit LockFile(HANDLE handle) : handle_(handle) {}

 private:
  Handle handle_;
};

class Win32FileSystem : public FileSystem {
 public:
  bool FileExists(const std::string& path) override {
    const DWORD attributes = GetFileAttributesA(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
  }

  std::string ReadFile(const std::string& path, size_t /*line_limit*/) override {
    Handle file(CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    if (!file.valid()) ThrowLastError();
    std::string content;
    LARGE_INTEGER size{};
    if (GetFileSizeEx(file.get(), &size) && size.QuadPart > 0 && size.QuadPart < INT_MAX) {
      content.resize(static_cast<size_t>(size.QuadPart));
    }
    size_t used = 0;
    for (;;) {
      if (used == content.size()) content.resize(std::max<size_t>(4096, content.size() * 2));
      const DWORD chunk = static_cast<DWORD>(std::min<size_t>(content.size() - used, 1u << 30));
      DWORD read = 0;
      if (!::ReadFile(file.get(), content.data() + used, chunk, &read, nullptr)) ThrowLastError();
      if (read == 0) break;
      used += read;
    }
    content.resize(used);
    file.Close();
    return content;
  }

  void SaveFile(const std::string& path, std::span<const std::string_view> parts) override {
    const DWORD old_attributes = GetFileAttributesA(path.c_str());
    const bool exists = old_attributes != INVALID_FILE_ATTRIBUTES;
    // A folder cannot be written as a file, and a read-only file must stay as it
    // is; neither gets better by waiting.
    if (exists && (old_attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY)) != 0) {
      throw FileError(kErrorAccessDenied);
    }
    // The replacement keeps the target's hidden, system and indexing marks and
    // is marked changed for backups.
    constexpr DWORD kKept =
        FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
    const DWORD attributes = (exists ? old_attributes & kKept : 0) | FILE_ATTRIBUTE_ARCHIVE;
    TempFile temp(path);
    temp.Write(parts);
    temp.Commit(attributes);
  }

  std::unique_ptr<FileLock> Lock(const std::string& path) override {
    const std::string name = path + ".flashtool-lock";
    HANDLE handle = INVALID_HANDLE_VALUE;
    // A lock file just released can still be on its way out, which shows as
    // access denied for a moment; that is waited out like a held lock.
    const DWORD error = Retry(
        [&] {
          handle = CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                               FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
          return handle != INVALID_HANDLE_VALUE;
        },
        [&](DWORD e) {
          return e == ERROR_SHARING_VIOLATION ||
                 (e == ERROR_ACCESS_DENIED &&
                  GetFileAttributesA(name.c_str()) != INVALID_FILE_ATTRIBUTES);
        });
    if (error == 0) return std::make_unique<LockFile>(handle);
    switch (error) {
      case ERROR_SHARING_VIOLATION:
        throw FileError(kErrorSharingViolation);
      case ERROR_ACCESS_DENIED:
        if (GetFileAttributesA(name.c_str()) != INVALID_FILE_ATTRIBUTES) {
          throw FileError(kErrorSharingViolation);
        }
        [[fallthrough]];
      case ERROR_FILE_NOT_FOUND:
      case ERROR_PATH_NOT_FOUND:
      case ERROR_INVALID_NAME:
      case ERROR_BAD_PATHNAME:
      case ERROR_FILENAME_EXCED_RANGE:
        // Nothing can be written where no lock file can be: a missing folder, a
        // bad name, a folder without write access. The command's own file
        // operation reports that, or succeeds when it only reads.
        return std::make_unique<FileLock>();
      default:
        throw FileError(static_cast<int>(error));
    }
  }
};

}  // namespace

FileSystem& DiskFileSystem() {
  static Win32FileSystem fs;
  return fs;
}

// Read as UTF-16 so that the test for the trailing "\" cannot mistake the second
// byte of a double-byte character for one.
std::string CurrentWorkDir() {
  std::wstring dir(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetCurrentDirectoryW(static_cast<DWORD>(dir.size()), dir.data());
    if (n == 0) ThrowLastError();
    if (n < dir.size()) {
      dir.resize(n);
      break;
    }
    dir.resize(n);  // n is the size needed, terminating NUL included
  }
  if (dir.empty() || dir.back() != L'\\') dir.push_back(L'\\');
  return Narrow(CP_ACP, dir);
}

std::string NativeFileName(std::string file_name) { return file_name; }

}  // namespace flashtool
