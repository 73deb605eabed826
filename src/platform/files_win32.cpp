#include <windows.h>

#include <memory>
#include <string>

#include "base/errors.h"
#include "platform/files.h"
#include "platform/files_win32_internal.h"
#include "platform/win32_text.h"

// The machine's file system on Windows, from the parts in files_win32_internal.h.
// Paths arrive as UTF-8, relative to the working directory, and go to the wide
// functions: any folder or file name works whatever the ANSI code page holds.

namespace flashtool {
namespace win32 {

std::string ReadWhole(const std::wstring& path, const ReachCheck& check) {
  HANDLE handle = INVALID_HANDLE_VALUE;
  const DWORD error = Retry(
      [&] {
        handle = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                             FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
        return handle != INVALID_HANDLE_VALUE;
      },
      InUseWaited);
  if (error != 0) ThrowWaitResult(error, InUse(error));
  Handle file(handle);
  if (check) check(file.get());
  std::string content = ReadRest(file.get());
  file.Close();
  return content;
}

bool Exists(const std::wstring& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES) return (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
  const DWORD error = GetLastError();
  if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return false;
  ThrowError(error);
}

namespace {

class Win32FileSystem : public FileSystem {
 public:
  bool FileExists(const std::string& path) override { return Exists(Wide(path)); }

  std::string ReadFile(const std::string& path, size_t /*line_limit*/) override {
    const std::wstring wide = Wide(path);
    const WaitsUntil waits(locks_.For(wide));
    return ReadWhole(wide, {});
  }

  void SaveFile(const std::string& path, std::span<const std::string_view> parts) override {
    const std::wstring wide = Wide(path);
    const WaitsUntil waits(locks_.For(wide));
    Save(wide, parts);
  }

  // A killed save's journal is finished or dropped once the lock is held, before the
  // command reads the list.
  std::unique_ptr<FileLock> Lock(const std::string& path, Deadline deadline) override {
    const std::wstring wide = Wide(path);
    return locks_.Keep(wide, LockAndRecover(wide, {}, deadline), deadline);
  }

 private:
  LockDeadlines locks_;
};

}  // namespace
}  // namespace win32

FileSystem& DiskFileSystem() {
  static win32::Win32FileSystem fs;
  return fs;
}

// Read as UTF-16 so that the test for the trailing "\" cannot mistake the second
// byte of a double-byte character for one.
std::string CurrentWorkDir() {
  std::wstring dir(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetCurrentDirectoryW(static_cast<DWORD>(dir.size()), dir.data());
    if (n == 0) return {};
    if (n < dir.size()) {
      dir.resize(n);
      break;
    }
    dir.resize(n);  // n is the size needed, terminating NUL included
  }
  if (dir.empty()) return {};
  if (dir.back() != L'\\') dir.push_back(L'\\');
  return Narrow(CP_UTF8, dir);
}

}  // namespace flashtool
