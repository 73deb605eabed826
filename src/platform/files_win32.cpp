#include <windows.h>

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "base/errors.h"
#include "platform/files.h"
#include "platform/win32_text.h"

// Paths arrive as UTF-8, relative to the working directory, and go to the wide
// functions: any folder or file name works whatever the ANSI code page holds.
//
// In order: paths, handles and waiting; ntdll; access rules and owners; reading
// and overwriting through a handle; the journal and the rewrite in place; creating
// a list; the lock; the file system itself.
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
constexpr wchar_t kJournalSuffix[] = L".flashtool-journal";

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
  constexpr size_t kLongestSuffix = 18;  // ".flashtool-journal"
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
  HANDLE Release() {
    const HANDLE handle = handle_;
    handle_ = INVALID_HANDLE_VALUE;
    return handle;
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

// ---- security: access rules and owners ------------------------------------

// One part of a security descriptor (the access rules, the owner), self-relative
// so that it can be handed to a new file as it is. `get` is GetFileSecurityW or
// GetKernelObjectSecurity bound to its object.
template <typename Get>
std::vector<std::byte> SecurityOf(Get get) {
  DWORD needed = 0;
  std::vector<std::byte> descriptor(256);
  for (;;) {
    if (get(descriptor.data(), static_cast<DWORD>(descriptor.size()), &needed)) return descriptor;
    const DWORD error = GetLastError();
    if (error != ERROR_INSUFFICIENT_BUFFER || needed <= descriptor.size()) ThrowError(error);
    descriptor.resize(needed);
  }
}

// The access part of a file's security descriptor: its DACL and whether it
// inherits.
std::vector<std::byte> AccessRulesOf(const std::wstring& path) {
  return SecurityOf([&](void* buffer, DWORD size, DWORD* needed) {
    return GetFileSecurityW(path.c_str(), DACL_SECURITY_INFORMATION, buffer, size, needed);
  });
}

// The owner parts of security descriptors, or empty when they cannot be read.
std::vector<std::byte> OwnerOf(HANDLE file) {
  try {
    return SecurityOf([&](void* buffer, DWORD size, DWORD* needed) {
      return GetKernelObjectSecurity(file, OWNER_SECURITY_INFORMATION, buffer, size, needed);
    });
  } catch (const FileError&) {
    return {};
  }
}

std::vector<std::byte> OwnerOf(const std::wstring& path) {
  try {
    return SecurityOf([&](void* buffer, DWORD size, DWORD* needed) {
      return GetFileSecurityW(path.c_str(), OWNER_SECURITY_INFORMATION, buffer, size, needed);
    });
  } catch (const FileError&) {
    return {};
  }
}

// The owner a descriptor names; null when there is none.
PSID OwnerSid(std::vector<std::byte>& descriptor) {
  PSID owner = nullptr;
  BOOL defaulted = FALSE;
  if (descriptor.empty() || !GetSecurityDescriptorOwner(descriptor.data(), &owner, &defaulted)) {
    return nullptr;
  }
  return owner;
}

// Whether `sid` is this run's user or the owner it gives the files it creates
// (for an administrator that can be the Administrators group).
bool IsThisRunsSid(PSID sid) {
  HANDLE raw = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw)) return false;
  Handle token(raw);
  for (TOKEN_INFORMATION_CLASS kind : {TokenUser, TokenOwner}) {
    DWORD size = 0;
    GetTokenInformation(token.get(), kind, nullptr, 0, &size);
    std::vector<std::byte> info(size);
    if (size == 0 || !GetTokenInformation(token.get(), kind, info.data(), size, &size)) continue;
    // TOKEN_USER and TOKEN_OWNER both begin with the SID's address.
    const PSID own = kind == TokenUser ? reinterpret_cast<TOKEN_USER*>(info.data())->User.Sid
                                       : reinterpret_cast<TOKEN_OWNER*>(info.data())->Owner;
    if (EqualSid(own, sid)) return true;
  }
  return false;
}

// ---- reading and overwriting through a handle --------------------------------

// Everything from the current position of `file` to its end.
std::string ReadRest(HANDLE file) {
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

void Rewind(HANDLE file) {
  LARGE_INTEGER start{};
  if (!SetFilePointerEx(file, start, nullptr, FILE_BEGIN)) ThrowLastError();
}

// Writes `content` over `file` from its start, as one write where it fits in one,
// and cuts off what is left of the old content only once the new content is on
// the disk: a run stopped on the way leaves the new content followed by the end
// of the old one, never a file cut short or empty. `old_size` is the file's size
// before.
void Overwrite(HANDLE file, std::string_view content, size_t old_size) {
  Rewind(file);
  WriteAll(file, content);
  if (!FlushFileBuffers(file)) ThrowLastError();
  if (content.size() >= old_size) return;
  if (!SetEndOfFile(file)) ThrowLastError();
  if (!FlushFileBuffers(file)) ThrowLastError();
}

// ---- the journal: what a rewrite in place may need to undo --------------------
//
// Before a list is rewritten in place, its old content is copied beside it into
// NAME.flashtool-journal, with a trailer of its length, a checksum and a mark,
// and flushed. Then the list is overwritten and flushed, and the journal goes. A
// run killed at any moment thus leaves either no journal, a journal without a
// valid trailer (the list was not touched yet) or a whole one, from which the
// next run that locks the list restores it: the list is whole again, as it was
// before the save that did not finish.

constexpr char kJournalMark[8] = {'f', 't', 'j', 'o', 'u', 'r', 'n', '1'};
constexpr size_t kTrailerSize = 8 + 8 + sizeof kJournalMark;

uint64_t Checksum(std::string_view data) {
  uint64_t hash = 14695981039346656037ull;  // FNV-1a
  for (char c : data) hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ull;
  return hash;
}

void AppendNumber(std::string& out, uint64_t value) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

uint64_t NumberAt(std::string_view in) {
  uint64_t value = 0;
  for (size_t i = 8; i-- > 0;) value = (value << 8) | static_cast<unsigned char>(in[i]);
  return value;
}

// The content a journal holds, when its trailer is whole and matches it.
bool JournalContent(std::string_view journal, std::string_view& content) {
  if (journal.size() < kTrailerSize) return false;
  const std::string_view trailer = journal.substr(journal.size() - kTrailerSize);
  content = journal.substr(0, journal.size() - kTrailerSize);
  return trailer.substr(16) == std::string_view(kJournalMark, sizeof kJournalMark) &&
         NumberAt(trailer) == content.size() && NumberAt(trailer.substr(8)) == Checksum(content);
}

std::wstring JournalName(const std::wstring& target) { return target + kJournalSuffix; }

// Opens an existing list for rewriting: others may go on reading it, but no one
// else may write it meanwhile. A holder that excludes writing is waited for.
Handle OpenForRewrite(const std::wstring& target) {
  HANDLE handle = INVALID_HANDLE_VALUE;
  const DWORD error = Retry(
      [&] {
        handle = CreateFileW(target.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                             OPEN_EXISTING, 0, nullptr);
        return handle != INVALID_HANDLE_VALUE;
      },
      InUse);
  if (error != 0) ThrowWaitResult(error, InUse(error));
  return Handle(handle);
}

class Journal {
 public:
  explicit Journal(const std::wstring& target) : name_(JournalName(target)) {}
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;
  // A journal still held here protects nothing any more (the save did not
  // start, or the list is whole again): it goes.
  ~Journal() {
    if (file_.valid()) DeleteByHandle(file_.get());
  }

  // Copies `old` into a new journal with the access rules `descriptor` (the
  // list's own, so that the copy shows no one what the list does not), flushed.
  // False when none can be made here: a folder without the right to create files,
  // or a name taken by something this run may not remove.
  bool Write(void* descriptor, std::string_view old) {
    // The lock holder restored from any journal it could trust when it took the
    // lock; what is left at the name is stale or not ours.
    DeleteFileW(name_.c_str());
    SECURITY_ATTRIBUTES security{sizeof security, descriptor, FALSE};
    file_.Reset(CreateFileW(name_.c_str(), GENERIC_WRITE | DELETE, 0, &security, CREATE_NEW,
                            FILE_ATTRIBUTE_HIDDEN, nullptr));
    if (!file_.valid()) return false;
    std::string trailer;
    AppendNumber(trailer, old.size());
    AppendNumber(trailer, Checksum(old));
    trailer.append(kJournalMark, sizeof kJournalMark);
    WriteAll(file_.get(), old);
    WriteAll(file_.get(), trailer);
    if (!FlushFileBuffers(file_.get())) ThrowLastError();
    return true;
  }

  // Leaves the journal for the next run: the list could not be made whole.
  void Keep() { file_.Reset(); }

  // Removes the journal once the list holds its new content. A journal that
  // cannot be deleted is at least emptied, so that no run restores the old
  // content over the new.
  void Remove() {
    if (!file_.valid()) return;
    if (!DeleteByHandle(file_.get())) {
      const DWORD error = GetLastError();
      Rewind(file_.get());
      if (!SetEndOfFile(file_.get())) ThrowLastError();
      file_.Reset();
      ThrowError(error);
    }
    file_.Close();
  }

 private:
  std::wstring name_;
  Handle file_;
};

// Restores `target` from a journal that a run killed during a save left beside
// it. Only the holder of the list's lock calls this, so no running save owns a
// journal found here. A journal counts only when this run's user or the list's
// owner made it: anyone else who may create files in the folder could otherwise
// write the list through it.
void RestoreFromJournal(const std::wstring& target) {
  const std::wstring name = JournalName(target);
  if (GetFileAttributesW(name.c_str()) == INVALID_FILE_ATTRIBUTES) return;
  Handle journal(CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, 0, nullptr,
                             OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!journal.valid()) return;
  std::vector<std::byte> journal_owner = OwnerOf(journal.get());
  const PSID maker = OwnerSid(journal_owner);
  std::vector<std::byte> list_owner = OwnerOf(target);
  const PSID owner = OwnerSid(list_owner);
  if (maker == nullptr || !(IsThisRunsSid(maker) || (owner != nullptr && EqualSid(maker, owner)))) {
    return;
  }
  const std::string bytes = ReadRest(journal.get());
  std::string_view old;
  if (JournalContent(bytes, old)) {
    Handle list = OpenForRewrite(target);
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(list.get(), &size)) ThrowLastError();
    Overwrite(list.get(), old, static_cast<size_t>(size.QuadPart));
    list.Close();
  }
  if (!DeleteByHandle(journal.get())) ThrowLastError();
  journal.Close();
}

// Rewrites an existing list in place: its owner, access rules, marks, other
// names (hard links) and streams stay as they are, and only the right to write
// the list is needed, not the right to create files in its folder. Where the
// folder allows, a journal makes the rewrite safe against being killed.
void RewriteInPlace(const std::wstring& target, std::span<const std::string_view> parts) {
  Handle list = OpenForRewrite(target);
  const std::string old = ReadRest(list.get());
  std::string content;
  for (std::string_view part : parts) content += part;
  Journal journal(target);
  // Without the list's own access rules the copy could show the list to others:
  // then there is no journal.
  std::vector<std::byte> rules;
  try {
    rules = AccessRulesOf(target);
  } catch (const FileError&) {
  }
  if (!rules.empty()) journal.Write(rules.data(), old);
  try {
    Overwrite(list.get(), content, old.size());
  } catch (const FileError&) {
    try {
      // Cut to the old size whatever the failed write had reached.
      Overwrite(list.get(), old, std::numeric_limits<size_t>::max());
    } catch (const FileError&) {
      journal.Keep();
    }
    throw;
  }
  journal.Remove();
  list.Close();
}

// ---- creating a list ----------------------------------------------------------

// The content of a new list, written beside it under a fixed name per target.
// Only the holder of the target's lock writes it. It is always a new file of its
// own (one left by a run that was killed is removed first), and it stays open
// until it has taken the target's name or is deleted: renamed and deleted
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

  // Creates the file, hidden, with the access rules the folder gives new files.
  void Create() {
    const bool removed_stale = RemoveStale();
    HANDLE handle = INVALID_HANDLE_VALUE;
    // Others may read the half-written file but not write or remove it.
    const DWORD error = Retry(
        [&] {
          handle = CreateFileW(name_.c_str(), GENERIC_WRITE | DELETE, FILE_SHARE_READ, nullptr,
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

  // Gives the file the target's name, marked for backup and no longer hidden.
  void Commit() {
    if (!SetAttributesByHandle(file_.get(), FILE_ATTRIBUTE_ARCHIVE)) ThrowLastError();
    const std::wstring nt_target = NtPathName(target_);
    const DWORD error = Retry([&] { return RenameByHandle(file_.get(), nt_target, false); }, InUse);
    if (error != 0) ThrowWaitResult(error, InUse(error));
    committed_ = true;
    file_.Reset();
  }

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

 private:
  std::wstring target_;
  std::wstring name_;
  Handle file_;
  bool committed_ = false;
};

// ---- the lock -----------------------------------------------------------------
//
// An existing list is locked on itself: a byte far beyond any content is locked
// through a handle that only reads, so no reader is kept out, and only after a
// handle for writing proved that this run may change the list, so someone who
// may only read it cannot hold writers off. A list that does not exist yet is
// locked by a file beside it, which exists only while it is held open: created
// without sharing and deleted when its handle closes. The run that creates the
// list holds only that file until it ends, so a run locking the list also waits
// while someone holds the file. The system closes both for a process however it
// ends, so a crashed run leaves no lock behind.

// Where the list's lock byte lies: beyond any list, so that no read or write of
// the content meets it.
constexpr DWORD kLockOffsetHigh = 0x7fffffff;

class HeldLock : public FileLock {
 public:
  HeldLock(Handle& lock_file, HANDLE list) : list_(list) { lock_file_.Reset(lock_file.Release()); }

 private:
  Handle lock_file_;
  Handle list_;
};

// Whether another run holds the lock file beside `target`: it then created the
// list and is still at work on it. A file there that is not held open without
// sharing (planted by someone else, or on its way out) holds no one up.
bool LockFileHeld(const std::wstring& target) {
  Handle probe(CreateFileW((target + kLockSuffix).c_str(), GENERIC_READ,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  return !probe.valid() && GetLastError() == ERROR_SHARING_VIOLATION;
}

// One attempt at the lock on the existing list at `target`: 0 with the lock's
// handle in `held`, or the error.
DWORD TryLockList(const std::wstring& target, bool mind_lock_file, HANDLE& held) {
  constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  Handle writer(
      CreateFileW(target.c_str(), GENERIC_WRITE, kShareAll, nullptr, OPEN_EXISTING, 0, nullptr));
  if (!writer.valid()) return GetLastError();
  // No run changes a file marked read-only, so none takes its lock, even where the
  // system opens it for writing all the same (wine run by root).
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(writer.get(), &info)) return GetLastError();
  if (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) return ERROR_ACCESS_DENIED;
  Handle reader(
      CreateFileW(target.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING, 0, nullptr));
  // Someone who may write but not read the list holds it for writing.
  Handle& lock = reader.valid() ? reader : writer;
  OVERLAPPED at{};
  at.OffsetHigh = kLockOffsetHigh;
  if (!LockFileEx(lock.get(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
    return GetLastError();
  }
  if (mind_lock_file && LockFileHeld(target)) return ERROR_SHARING_VIOLATION;
  held = lock.Release();
  return 0;
}

// Locks the existing list at `target`, waiting for other runs; 0 with the lock's
// handle in `held`, or the error: ERROR_FILE_NOT_FOUND when there is no list,
// ERROR_ACCESS_DENIED when this run may not write it, an in-use error when the
// wait ran out. Unless this run holds the lock file itself, a run that holds it
// (the one that created the list) is waited for too.
DWORD LockList(const std::wstring& target, bool mind_lock_file, HANDLE& held) {
  return Retry(
      [&] {
        const DWORD error = TryLockList(target, mind_lock_file, held);
        SetLastError(error);
        return error == 0;
      },
      InUse);
}

// Takes the lock file for a list that does not exist yet; false when none can
// be made (a missing folder, one without write access, a bad name).
bool TakeLockFile(const std::wstring& target, Handle& lock_file) {
  const std::wstring name = target + kLockSuffix;
  HANDLE handle = INVALID_HANDLE_VALUE;
  // A lock file just released can still be on its way out, which shows as
  // access denied for a moment; that is waited out like a held lock.
  const auto on_its_way_out = [&](DWORD e) {
    return e == ERROR_ACCESS_DENIED && GetFileAttributesW(name.c_str()) != INVALID_FILE_ATTRIBUTES;
  };
  const DWORD error = Retry(
      [&] {
        // Always a new file of this run's own: deleting on close whatever stood at
        // the name could delete the file that a link put there leads to.
        const auto create = [&] {
          handle = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                               FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
          return handle != INVALID_HANDLE_VALUE;
        };
        if (create()) return true;
        if (GetLastError() != ERROR_FILE_EXISTS) return false;
        // Something stands at the name. Another run's lock cannot be deleted while
        // it is held (a sharing violation, waited for); anything else goes, a link
        // itself and not what it leads to, and the name is tried again.
        return DeleteFileW(name.c_str()) && create();
      },
      [&](DWORD e) { return InUse(e) || on_its_way_out(e); });
  if (error == 0) {
    lock_file.Reset(handle);
    return true;
  }
  if (InUse(error) || on_its_way_out(error)) ThrowError(kErrorSharingViolation);
  switch (error) {
    case ERROR_ACCESS_DENIED:
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_FILENAME_EXCED_RANGE:
      return false;
    default:
      ThrowError(error);
  }
}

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
    std::string content = ReadRest(file.get());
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
    TempFile temp(target);
    if (exists) {
      // Earlier versions saved through the temporary file; one a killed run left
      // goes, where it can.
      try {
        temp.RemoveStale();
      } catch (const FileError&) {
      }
      RewriteInPlace(target, parts);
      return;
    }
    temp.Create();
    temp.Write(parts);
    temp.Commit();
  }

  std::unique_ptr<FileLock> Lock(const std::string& path) override {
    const std::wstring target = Wide(path);
    Handle lock_file;
    HANDLE list = INVALID_HANDLE_VALUE;
    DWORD error = LockList(target, true, list);
    // No list yet: the lock file keeps two runs from creating it at once. The
    // run waited for may have created it meanwhile; then its own lock counts.
    if (error == ERROR_FILE_NOT_FOUND && TakeLockFile(target, lock_file)) {
      error = LockList(target, false, list);
    }
    if (error == 0) {
      auto lock = std::make_unique<HeldLock>(lock_file, list);
      RestoreFromJournal(target);
      return lock;
    }
    if (InUse(error)) ThrowError(kErrorSharingViolation);
    switch (error) {
      case ERROR_FILE_NOT_FOUND:
        if (lock_file.valid()) return std::make_unique<HeldLock>(lock_file, INVALID_HANDLE_VALUE);
        return std::make_unique<FileLock>();
      case ERROR_ACCESS_DENIED:
      case ERROR_PATH_NOT_FOUND:
      case ERROR_INVALID_NAME:
      case ERROR_BAD_PATHNAME:
      case ERROR_FILENAME_EXCED_RANGE:
        // Who may not write the list holds no lock: a command that only reads
        // needs none, and a save reports what is wrong.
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

}  // namespace flashtool
