#include <windows.h>

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cwchar>
#include <vector>

#include "base/errors.h"
#include "platform/files_win32_internal.h"
#include "platform/win32_text.h"

// Paths, handles and waiting; reading and writing through a handle; what ntdll
// adds; the helper files beside a list. Every function used here exists on Windows
// XP SP3: what renaming, deleting and naming a file through its handle need comes
// from ntdll, which has had it since Windows 2000 and is part of every process.

namespace flashtool::win32 {

NativeHandle NoHandle() { return INVALID_HANDLE_VALUE; }

void Handle::Reset(NativeHandle handle) {
  if (valid()) CloseHandle(handle_);
  handle_ = handle;
}

NativeHandle Handle::Release() {
  const HANDLE handle = handle_;
  handle_ = INVALID_HANDLE_VALUE;
  return handle;
}

void Handle::Close() {
  const HANDLE handle = Release();
  if (!CloseHandle(handle)) ThrowLastError();
}

void ThrowError(ErrorCode error) { throw FileError(static_cast<int>(error)); }
void ThrowLastError() { ThrowError(GetLastError()); }

// ---- paths -------------------------------------------------------------------------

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

std::wstring LongForm(const std::wstring& full) {
  if (full.compare(0, 4, L"\\\\?\\") == 0) return full;
  if (full.compare(0, 2, L"\\\\") == 0) return L"\\\\?\\UNC\\" + full.substr(2);
  return L"\\\\?\\" + full;
}

// A path that reaches MAX_PATH, with the longest suffix a helper file adds to it, is
// passed in its \\?\ form, which has no such limit: otherwise it could not be
// opened, and a file there would look missing.
std::wstring Wide(const std::string& path) {
  std::wstring wide = Widen(CP_UTF8, path);
  if (wide.empty() || wide.compare(0, 4, L"\\\\?\\") == 0) return wide;
  // The longest helper name beside a list: a journal, ".flashtool-INDEX.journal"
  // in place of the list's own name, or a temporary file of a run's own,
  // ".STAMP.flashtool-tmp" after it.
  constexpr size_t kLongestSuffix = 36;
  const std::wstring full = FullPath(wide);
  if (full.size() + kLongestSuffix < MAX_PATH - 12) return wide;  // 12: the 8.3 name of a folder
  return LongForm(full);
}

std::wstring NtPathName(const std::wstring& path) {
  const std::wstring full = FullPath(path);
  if (full.compare(0, 4, L"\\\\?\\") == 0) return L"\\??\\" + full.substr(4);
  if (full.compare(0, 2, L"\\\\") == 0) return L"\\??\\UNC\\" + full.substr(2);
  return L"\\??\\" + full;
}

// ---- waiting -------------------------------------------------------------------------

bool InUse(ErrorCode error) {
  return error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION;
}

namespace {

thread_local const WaitsUntil* innermost_wait = nullptr;

}  // namespace

WaitsUntil::WaitsUntil(Deadline deadline) : deadline_(deadline), outer_(innermost_wait) {
  innermost_wait = this;
}

WaitsUntil::~WaitsUntil() { innermost_wait = outer_; }

Deadline WaitsUntil::Current() {
  return innermost_wait != nullptr ? innermost_wait->deadline_ : DeadlineFromNow();
}

ErrorCode Retry(const std::function<bool()>& attempt,
                const std::function<bool(ErrorCode)>& transient) {
  Backoff backoff(WaitsUntil::Current());
  for (;;) {
    if (attempt()) return 0;
    const DWORD error = GetLastError();
    // Taken before the pause, which may change the last error.
    if (!transient(error) || !backoff.Pause()) return error;
  }
}

namespace {

class DeadlineKept : public FileLock {
 public:
  using Held = std::multimap<std::wstring, Deadline>;
  DeadlineKept(std::unique_ptr<FileLock> lock, std::shared_ptr<void> owner, std::mutex& mutex,
               Held& held, Held::iterator at)
      : lock_(std::move(lock)), owner_(std::move(owner)), mutex_(mutex), held_(held), at_(at) {}
  ~DeadlineKept() override {
    const std::lock_guard guard(mutex_);
    held_.erase(at_);
  }

 private:
  std::unique_ptr<FileLock> lock_;
  std::shared_ptr<void> owner_;  // keeps `mutex_` and `held_`
  std::mutex& mutex_;
  Held& held_;
  Held::iterator at_;
};

}  // namespace

std::unique_ptr<FileLock> LockDeadlines::Keep(const std::wstring& path,
                                              std::unique_ptr<FileLock> lock, Deadline deadline) {
  const std::lock_guard guard(held_->mutex);
  const auto at = held_->deadlines.emplace(path, deadline);
  return std::make_unique<DeadlineKept>(std::move(lock), held_, held_->mutex, held_->deadlines, at);
}

Deadline LockDeadlines::For(const std::wstring& path) const {
  const std::lock_guard guard(held_->mutex);
  const auto found = held_->deadlines.find(path);
  return found != held_->deadlines.end() ? found->second : DeadlineFromNow();
}

void ThrowWaitResult(ErrorCode error, bool in_use) {
  ThrowError(in_use ? static_cast<DWORD>(kErrorSharingViolation) : error);
}

// ---- reading and writing through a handle ---------------------------------------------

void WriteAll(NativeHandle file, std::string_view data) {
  while (!data.empty()) {
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size(), 1u << 30));
    DWORD written = 0;
    if (!::WriteFile(file, data.data(), chunk, &written, nullptr)) ThrowLastError();
    data.remove_prefix(written);
  }
}

std::string ReadRest(NativeHandle file) {
  std::string content;
  LARGE_INTEGER size{};
  if (GetFileSizeEx(file, &size) && size.QuadPart > 0 && size.QuadPart < INT_MAX) {
    content.resize(static_cast<size_t>(size.QuadPart));
  }
  size_t used = 0;
  for (;;) {
    if (used == content.size()) content.resize(std::max<size_t>(4096, content.size() * 2));
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(content.size() - used, 1u << 30));
    DWORD read = 0;
    if (!::ReadFile(file, content.data() + used, chunk, &read, nullptr)) ThrowLastError();
    if (read == 0) break;
    used += read;
  }
  content.resize(used);
  return content;
}

void Rewind(NativeHandle file) {
  LARGE_INTEGER start{};
  if (!SetFilePointerEx(file, start, nullptr, FILE_BEGIN)) ThrowLastError();
}

std::uint64_t SizeOf(NativeHandle file) {
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(file, &size)) ThrowLastError();
  return static_cast<std::uint64_t>(size.QuadPart);
}

// ---- ntdll -------------------------------------------------------------------------------

namespace {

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
struct CountedString {            // UNICODE_STRING
  USHORT length, maximum_length;  // in bytes
  PWSTR buffer;
};
constexpr int kFileBasicInformation = 4;
constexpr int kFileRenameInformation = 10;
constexpr int kFileDispositionInformation = 13;
constexpr int kObjectNameInformation = 1;

using NtSetInformationFileFn = NtStatus(NTAPI*)(HANDLE, IoStatusBlock*, void*, ULONG, int);
using NtQueryObjectFn = NtStatus(NTAPI*)(HANDLE, int, void*, ULONG, ULONG*);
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

// The folder of a full path and the last name in it.
std::pair<std::wstring, std::wstring> SplitLast(const std::wstring& full) {
  const size_t slash = full.find_last_of(L'\\');
  if (slash == std::wstring::npos) return {L".", full};
  std::wstring folder = full.substr(0, slash);
  // "C:" and "\\?\C:" are drives, not their root folders.
  if (!folder.empty() && folder.back() == L':') folder += L'\\';
  return {folder, full.substr(slash + 1)};
}

std::wstring WithoutTrailingSeparator(std::wstring path) {
  while (!path.empty() && path.back() == L'\\') path.pop_back();
  return path;
}

}  // namespace

bool RenameByHandle(NativeHandle file, const std::wstring& nt_target, bool replace) {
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

bool SetAttributesByHandle(NativeHandle file, ErrorCode attributes) {
  BasicInformation info{};
  info.file_attributes = attributes;
  return SetInformation(file, &info, sizeof info, kFileBasicInformation);
}

bool DeleteByHandle(NativeHandle file) {
  DispositionInformation info{TRUE};
  return SetInformation(file, &info, sizeof info, kFileDispositionInformation);
}

bool IdOf(NativeHandle file, FileId& id, std::uint32_t* names) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(file, &info)) return false;
  id.volume = info.dwVolumeSerialNumber;
  id.index = (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow;
  if (names != nullptr) *names = info.nNumberOfLinks;
  return true;
}

ErrorCode AttributesOf(NativeHandle file) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(file, &info)) ThrowLastError();
  return info.dwFileAttributes;
}

std::wstring SystemPathOf(NativeHandle file) {
  static const auto query = NtdllFunction<NtQueryObjectFn>("NtQueryObject");
  if (query == nullptr) return {};
  // The longest name the system has (32,767 characters) and the string's header.
  std::vector<std::uint64_t> buffer((65536 + sizeof(CountedString)) / sizeof(std::uint64_t) + 1);
  ULONG used = 0;
  const ULONG size = static_cast<ULONG>(buffer.size() * sizeof(std::uint64_t));
  if (query(file, kObjectNameInformation, buffer.data(), size, &used) < 0) return {};
  const auto* name = reinterpret_cast<const CountedString*>(buffer.data());
  if (name->buffer == nullptr) return {};
  return WithoutTrailingSeparator(std::wstring(name->buffer, name->length / sizeof(wchar_t)));
}

bool IsBeneath(const std::wstring& inner, const std::wstring& outer) {
  if (inner.empty() || outer.empty() || inner.size() <= outer.size() + 1) return false;
  if (inner[outer.size()] != L'\\') return false;
  if (_wcsnicmp(inner.c_str(), outer.c_str(), outer.size()) != 0) return false;
  // No ".." can be in a system path; a name of its own is there.
  return inner.find(L"\\..\\") == std::wstring::npos;
}

std::string FinalNameOf(NativeHandle file) {
  const std::wstring path = SystemPathOf(file);
  if (path.empty()) ThrowError(ERROR_ACCESS_DENIED);
  const std::wstring last = SplitLast(path).second;
  // The name the folder lists, where the system path holds a short (8.3) one.
  const std::wstring dos = path.compare(0, 4, L"\\??\\") == 0 ? L"\\\\?\\" + path.substr(4)
                                                              : L"\\\\?\\GLOBALROOT" + path;
  WIN32_FIND_DATAW found;
  const HANDLE search = FindFirstFileW(dos.c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return Narrow(CP_UTF8, last);
  FindClose(search);
  return Narrow(CP_UTF8, found.cFileName);
}

// ---- helper files beside a list ---------------------------------------------------------

Handle OpenHelper(const std::wstring& path, ErrorCode access, ErrorCode share) {
  Handle file(CreateFileW(path.c_str(), access, share, nullptr, OPEN_EXISTING,
                          FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!file.valid()) return file;
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(file.get(), &info)) return Handle();
  bool own_name =
      (info.dwFileAttributes &
       (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE)) == 0;
  if (own_name) {
    // The system's name of the file must be its folder's and its own name: under wine
    // a Unix symbolic link is no reparse point, but its target's name shows here.
    const auto [folder_path, name] = SplitLast(FullPath(path));
    const Handle folder(CreateFileW(folder_path.c_str(), 0,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    const std::wstring folder_name = folder.valid() ? SystemPathOf(folder.get()) : L"";
    const std::wstring own = SystemPathOf(file.get());
    own_name = !folder_name.empty() && own.size() == folder_name.size() + 1 + name.size() &&
               IsBeneath(own, folder_name) &&
               _wcsicmp(own.c_str() + folder_name.size() + 1, name.c_str()) == 0;
  }
  if (!own_name) {
    file.Reset();
    SetLastError(ERROR_ACCESS_DENIED);
  }
  return file;
}

bool RemoveLeftover(const std::wstring& path) {
  if (GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES) return false;
  Handle file;
  const DWORD error = Retry(
      [&] {
        file = OpenHelper(path, DELETE | FILE_WRITE_ATTRIBUTES,
                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
        return file.valid();
      },
      InUse);
  if (error != 0) {
    if (InUse(error)) ThrowWaitResult(error, true);
    return false;
  }
  // A file marked read-only cannot be deleted; the mark goes first.
  if (AttributesOf(file.get()) & FILE_ATTRIBUTE_READONLY) {
    SetAttributesByHandle(file.get(), FILE_ATTRIBUTE_NORMAL);
  }
  return DeleteByHandle(file.get());
}

namespace {

// The bytes `c` takes in UTF-8: a Unix file system under wine counts a name's length
// so, NTFS in UTF-16 units, of which there are never more.
size_t Utf8Bytes(wchar_t c) {
  if (c < 0x80) return 1;
  if (c < 0x800) return 2;
  if (c >= 0xd800 && c < 0xe000) return 2;  // half of a pair that takes 4
  return 3;
}

size_t Utf8Bytes(std::wstring_view text) {
  size_t bytes = 0;
  for (const wchar_t c : text) bytes += Utf8Bytes(c);
  return bytes;
}

}  // namespace

std::wstring HelperName(const std::wstring& target, std::wstring_view suffix) {
  const size_t slash = target.find_last_of(L"\\/");
  const size_t start = slash == std::wstring::npos ? 0 : slash + 1;
  const std::wstring_view name = std::wstring_view(target).substr(start);
  std::wstring out = target;
  if (Utf8Bytes(name) + Utf8Bytes(suffix) <= kLongestName) return out.append(suffix);
  // FNV-1a over the name in capitals: the system finds a list by its name in any case,
  // so every spelling of one list must give the same helper name.
  std::wstring upper(name);
  CharUpperBuffW(upper.data(), static_cast<DWORD>(upper.size()));
  std::uint64_t hash = 0xcbf29ce484222325u;
  for (const wchar_t c : upper) hash = (hash ^ static_cast<std::uint16_t>(c)) * 0x100000001b3u;
  wchar_t number[18] = L".";
  for (size_t i = 0; i < 16; ++i) number[1 + i] = L"0123456789abcdef"[(hash >> (60 - 4 * i)) & 0xf];
  // As much of the name's start as fits, never half of a character pair.
  const size_t room = kLongestName - Utf8Bytes(suffix) - 17;
  size_t kept = 0, bytes = 0;
  while (kept < name.size()) {
    const bool pair = name[kept] >= 0xd800 && name[kept] < 0xdc00 && kept + 1 < name.size();
    const size_t step = pair ? 4 : Utf8Bytes(name[kept]);
    if (bytes + step > room) break;
    bytes += step;
    kept += pair ? 2 : 1;
  }
  out.resize(start + kept);
  return out.append(number).append(suffix);
}

std::wstring TempName(const std::wstring& target) { return HelperName(target, L".flashtool-tmp"); }
std::wstring LockName(const std::wstring& target) { return HelperName(target, L".flashtool-lock"); }

std::wstring JournalName(const std::wstring& target, const FileId& id) {
  std::wstring name = L".flashtool-0000000000000000.journal";
  for (size_t i = 0; i < 16; ++i) {
    name[11 + i] = L"0123456789abcdef"[(id.index >> (60 - 4 * i)) & 0xf];
  }
  std::wstring folder = SplitLast(target).first;
  if (folder.back() != L'\\') folder += L'\\';
  return folder + name;
}

}  // namespace flashtool::win32
