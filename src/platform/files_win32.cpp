#include <windows.h>

#include <algorithm>
#include <climits>
#include <cstddef>
#include <vector>

#include "base/errors.h"
#include "platform/files.h"
#include "platform/win32_text.h"

// Paths arrive as UTF-8, relative to the working directory, and go to the wide
// functions: any folder or file name works whatever the ANSI code page holds.
//
// Every function used here exists on Windows XP SP3. What renaming, deleting and
// marking a file through its handle need comes from ntdll, which has had it since
// Windows 2000 and is part of every process.

namespace flashtool {
namespace {

// How long a run waits for another program (a movie loading the list, another
// run holding the lock) before it reports the file as in use.
constexpr DWORD kWaitLimitMs = kLockWaitMs;

constexpr wchar_t kTempSuffix[] = L".flashtool-tmp";
constexpr wchar_t kLockSuffix[] = L".flashtool-lock";

[[noreturn]] void ThrowError(DWORD error) { throw FileError(static_cast<int>(error)); }
[[noreturn]] void ThrowLastError() { ThrowError(GetLastError()); }

std::wstring FullPath(const std::wstring& path) {
  std::wstring full(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n =
        GetFullPathNameW(path.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    if (n == 0) ThrowLastError();
    if (n < full.size()) {
      full.resize(n);
      return full;
    }
    full.resize(n);
  }
}

// `path` for the wide functions. A path that reaches MAX_PATH, with the longest
// suffix this file adds to it, is passed in its \\?\ form, which has no such
// limit: otherwise it could not be opened, and a file there would look missing.
std::wstring Wide(const std::string& path) {
  std::wstring wide = Widen(CP_UTF8, path);
  if (wide.empty() || wide.compare(0, 4, L"\\\\?\\") == 0) return wide;
  constexpr size_t kLongestSuffix = 16;
  const std::wstring full = FullPath(wide);
  if (full.size() + kLongestSuffix < MAX_PATH - 12) return wide;  // 12: the 8.3 name of a folder
  if (full.compare(0, 2, L"\\\\") == 0) return L"\\\\?\\UNC\\" + full.substr(2);
  return L"\\\\?\\" + full;
}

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

// The errors that mean another program has the file open in a way that excludes
// ours. They pass when it closes the file; every other error is final.
bool InUse(DWORD error) {
  return error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION;
}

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

// A wait that ran out on a file in use is error 32 whatever the last code was.
[[noreturn]] void ThrowWaitResult(DWORD error, bool in_use) {
  ThrowError(in_use ? static_cast<DWORD>(kErrorSharingViolation) : error);
}

void WriteAll(HANDLE file, std::string_view data) {
  while (!data.empty()) {
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size(), 1u << 30));
    DWORD written = 0;
    if (!::WriteFile(file, data.data(), chunk, &written, nullptr)) ThrowLastError();
    data.remove_prefix(written);
  }
}

// ---- ntdll: renaming and deleting through a handle --------------------------

using NtStatus = LONG;
struct IoStatusBlock {
  union {
    NtStatus status;
    void* pointer;
  };
  ULONG_PTR information;
};
struct RenameInformation {
  BOOLEAN replace_if_exists;
  HANDLE root_directory;
  ULONG file_name_length;  // in bytes
  WCHAR file_name[1];
};
struct DispositionInformation {
  BOOLEAN delete_file;
};
struct BasicInformation {
  LARGE_INTEGER creation_time, last_access_time, last_write_time, change_time;  // 0: kept
  ULONG file_attributes;
};
constexpr int kFileBasicInformation = 4;
constexpr int kFileRenameInformation = 10;
constexpr int kFileDispositionInformation = 13;

using NtSetInformationFileFn = NtStatus(NTAPI*)(HANDLE, IoStatusBlock*, void*, ULONG, int);
using RtlNtStatusToDosErrorFn = ULONG(NTAPI*)(NtStatus);

template <typename Fn>
Fn NtdllFunction(const char* name) {
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  const FARPROC proc = ntdll != nullptr ? GetProcAddress(ntdll, name) : nullptr;
  return reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(proc));
}

// Sets file information on `file`; false with the Windows error set on failure.
bool SetInformation(HANDLE file, void* info, size_t size, int info_class) {
  static const auto set_information = NtdllFunction<NtSetInformationFileFn>("NtSetInformationFile");
  static const auto to_dos_error = NtdllFunction<RtlNtStatusToDosErrorFn>("RtlNtStatusToDosError");
  if (set_information == nullptr || to_dos_error == nullptr) {
    SetLastError(ERROR_PROC_NOT_FOUND);
    return false;
  }
  IoStatusBlock status{};
  const NtStatus result =
      set_information(file, &status, info, static_cast<ULONG>(size), info_class);
  if (result >= 0) return true;
  SetLastError(to_dos_error(result));
  return false;
}

// The system's own name of `path` (\??\C:\..., \??\UNC\server\...), which a
// rename through a handle needs.
std::wstring NtPathName(const std::wstring& path) {
  const std::wstring full = FullPath(path);
  if (full.compare(0, 4, L"\\\\?\\") == 0) return L"\\??\\" + full.substr(4);
  if (full.compare(0, 2, L"\\\\") == 0) return L"\\??\\UNC\\" + full.substr(2);
  return L"\\??\\" + full;
}

// Gives `file` the name `nt_target`, replacing a file of that name when
// `replace` is set.
bool RenameByHandle(HANDLE file, const std::wstring& nt_target, bool replace) {
  const size_t name_bytes = nt_target.size() * sizeof(wchar_t);
  std::vector<std::byte> buffer(offsetof(RenameInformation, file_name) + name_bytes +
                                sizeof(wchar_t));
  auto* info = reinterpret_cast<RenameInformation*>(buffer.data());
  info->replace_if_exists = replace ? TRUE : FALSE;
  info->root_directory = nullptr;
  info->file_name_length = static_cast<ULONG>(name_bytes);
  std::copy(nt_target.begin(), nt_target.end(), info->file_name);
  return SetInformation(file, info, buffer.size(), kFileRenameInformation);
}

bool SetAttributesByHandle(HANDLE file, DWORD attributes) {
  BasicInformation info{};
  info.file_attributes = attributes;
  return SetInformation(file, &info, sizeof info, kFileBasicInformation);
}

bool DeleteByHandle(HANDLE file) {
  DispositionInformation info{TRUE};
  return SetInformation(file, &info, sizeof info, kFileDispositionInformation);
}

// ---- saving ------------------------------------------------------------------

// The access part of a file's security descriptor (its DACL and whether it
// inherits), self-relative so that it can be handed to a new file as it is.
std::vector<std::byte> AccessRulesOf(const std::wstring& path) {
  DWORD needed = 0;
  std::vector<std::byte> descriptor(256);
  for (;;) {
    if (GetFileSecurityW(path.c_str(), DACL_SECURITY_INFORMATION, descriptor.data(),
                         static_cast<DWORD>(descriptor.size()), &needed)) {
      return descriptor;
    }
    const DWORD error = GetLastError();
    if (error != ERROR_INSUFFICIENT_BUFFER || needed <= descriptor.size()) ThrowError(error);
    descriptor.resize(needed);
  }
}

// Whether a rename over `target` that was refused (access denied) was refused
// because the target is open: a file that others hold open cannot be replaced
// even when they share it for deleting. A target we may not delete is a real
// refusal.
bool TargetInUse(const std::wstring& target) {
  Handle probe(CreateFileW(target.c_str(), DELETE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  return probe.valid() || InUse(GetLastError());
}

// The new content of a file, written beside it under a fixed name per target.
// Only the holder of the target's lock writes it. It is always a new file of its
// own (one left by a run that was killed is removed first), and it stays open
// until it has taken the target's place or is deleted: renamed and deleted
// through its handle, so that no other program holding it (a virus scanner) can
// keep it from going, nor open it without sharing it for deleting.
class TempFile {
 public:
  explicit TempFile(const std::wstring& target) : target_(target), name_(target + kTempSuffix) {}
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    if (file_.valid() && !committed_) DeleteByHandle(file_.get());
  }

  // Creates the file, hidden, with the access rules `descriptor` (or those the
  // folder gives new files when it is null).
  void Create(void* descriptor) {
    const bool removed_stale = RemoveStale();
    SECURITY_ATTRIBUTES security{sizeof security, descriptor, FALSE};
    HANDLE handle = INVALID_HANDLE_VALUE;
    // Others may read the half-written file but not write or remove it.
    const DWORD error = Retry(
        [&] {
          handle = CreateFileW(name_.c_str(), GENERIC_WRITE | DELETE, FILE_SHARE_READ, &security,
                               CREATE_NEW, FILE_ATTRIBUTE_HIDDEN, nullptr);
          return handle != INVALID_HANDLE_VALUE;
        },
        // A file just deleted while another program still holds it keeps its name
        // (refused as access denied) until that program closes it.
        [&](DWORD e) { return InUse(e) || (removed_stale && e == ERROR_ACCESS_DENIED); });
    if (error != 0) ThrowWaitResult(error, InUse(error) || removed_stale);
    file_.Reset(handle);
  }

  void Write(std::span<const std::string_view> parts) {
    for (std::string_view part : parts) WriteAll(file_.get(), part);
    if (!FlushFileBuffers(file_.get())) ThrowLastError();
  }

  // `attributes` are those the file shall have under the target's name;
  // `replace` tells whether there is a target to replace.
  void Commit(DWORD attributes, bool replace) {
    if (!SetAttributesByHandle(file_.get(), attributes)) ThrowLastError();
    const std::wstring nt_target = NtPathName(target_);
    bool in_use = false;
    // A program reading the target (a movie loading the list) keeps it from being
    // replaced until it closes it.
    const DWORD error =
        Retry([&] { return RenameByHandle(file_.get(), nt_target, replace); },
              [&](DWORD e) {
                in_use = InUse(e) || (e == ERROR_ACCESS_DENIED && replace && TargetInUse(target_));
                return in_use;
              });
    if (error != 0) ThrowWaitResult(error, in_use);
    committed_ = true;
    file_.Reset();
  }

 private:
  // Removes a temporary file left by a run that was killed, whatever its
  // attributes; true when there was one.
  bool RemoveStale() {
    const DWORD attributes = GetFileAttributesW(name_.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return false;  // creating it tells why
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) ThrowError(ERROR_ACCESS_DENIED);
    // A link is removed itself; clearing attributes would reach its target.
    if ((attributes & FILE_ATTRIBUTE_READONLY) && !(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
      SetFileAttributesW(name_.c_str(), FILE_ATTRIBUTE_NORMAL);
    }
    const DWORD error = Retry([&] { return DeleteFileW(name_.c_str()) != FALSE; }, InUse);
    if (error != 0 && error != ERROR_FILE_NOT_FOUND) ThrowWaitResult(error, InUse(error));
    return true;
  }

  std::wstring target_;
  std::wstring name_;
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
    const DWORD attributes = GetFileAttributesW(Wide(path).c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES) return (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
    const DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return false;
    ThrowError(error);
  }

  std::string ReadFile(const std::string& path, size_t /*line_limit*/) override {
    const std::wstring name = Wide(path);
    HANDLE handle = INVALID_HANDLE_VALUE;
    const DWORD error = Retry(
        [&] {
          handle = CreateFileW(name.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                               FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
          return handle != INVALID_HANDLE_VALUE;
        },
        InUse);
    if (error != 0) ThrowWaitResult(error, InUse(error));
    Handle file(handle);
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
    const std::wstring target = Wide(path);
    const DWORD old_attributes = GetFileAttributesW(target.c_str());
    const bool exists = old_attributes != INVALID_FILE_ATTRIBUTES;
    if (!exists && GetLastError() != ERROR_FILE_NOT_FOUND) ThrowLastError();
    // A folder cannot be written as a file, and a read-only file must stay as it
    // is; neither gets better by waiting.
    if (exists && (old_attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY)) != 0) {
      ThrowError(ERROR_ACCESS_DENIED);
    }
    // The replacement gets the target's own access rules, so that a save gives no
    // one access the old file did not give and takes none away; when they cannot
    // be read, the save is refused. It keeps the hidden, system and indexing marks
    // and is marked changed for backups.
    std::vector<std::byte> rules;
    if (exists) rules = AccessRulesOf(target);
    constexpr DWORD kKept =
        FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
    const DWORD attributes = (exists ? old_attributes & kKept : 0) | FILE_ATTRIBUTE_ARCHIVE;
    TempFile temp(target);
    temp.Create(exists ? rules.data() : nullptr);
    temp.Write(parts);
    temp.Commit(attributes, exists);
  }

  std::unique_ptr<FileLock> Lock(const std::string& path) override {
    const std::wstring name = Wide(path) + kLockSuffix;
    HANDLE handle = INVALID_HANDLE_VALUE;
    // A lock file just released can still be on its way out, which shows as
    // access denied for a moment; that is waited out like a held lock.
    const auto on_its_way_out = [&](DWORD e) {
      return e == ERROR_ACCESS_DENIED &&
             GetFileAttributesW(name.c_str()) != INVALID_FILE_ATTRIBUTES;
    };
    const DWORD error = Retry(
        [&] {
          handle = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                               FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
          return handle != INVALID_HANDLE_VALUE;
        },
        [&](DWORD e) { return InUse(e) || on_its_way_out(e); });
    if (error == 0) return std::make_unique<LockFile>(handle);
    if (InUse(error) || on_its_way_out(error)) ThrowError(kErrorSharingViolation);
    switch (error) {
      case ERROR_ACCESS_DENIED:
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
        ThrowError(error);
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

// FILE is appended to the working directory: separators in front of it only
// repeat the one that ends the directory, nothing at all names the directory
// itself, and a drive or stream name cannot follow a directory.
std::string NativeFileName(std::string file_name) {
  if (file_name.find(':') != std::string::npos) ThrowError(ERROR_INVALID_NAME);
  const size_t start = file_name.find_first_not_of("\\/");
  return start == std::string::npos ? ".\\" : file_name.substr(start);
}

}  // namespace flashtool
