// The Windows file backend's parts, shared by its sources:
// - files_win32_handle.cpp: paths, handles, waiting, reading and writing through a
//   handle, what ntdll adds (renaming, deleting and naming through a handle), and the
//   helper files beside a list;
// - files_win32_security.cpp: access rules and owners;
// - files_win32_save.cpp: the save, in place behind the shared journal (journal.cpp)
//   or as a new file, and the recovery of a killed save's journal;
// - files_win32_lock.cpp: the lock;
// - files_win32.cpp: the FileSystem;
// - folder_win32.cpp: the Folder.
// No <windows.h> here: a HANDLE is a void*, a DWORD an unsigned long.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/filesystem.h"

namespace flashtool::win32 {

using NativeHandle = void*;
using ErrorCode = unsigned long;

/// INVALID_HANDLE_VALUE.
NativeHandle NoHandle();

class Handle {
 public:
  Handle() : handle_(NoHandle()) {}
  explicit Handle(NativeHandle handle) : handle_(handle) {}
  Handle(Handle&& other) noexcept : handle_(other.Release()) {}
  Handle& operator=(Handle&& other) noexcept {
    Reset(other.Release());
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { Reset(); }

  NativeHandle get() const { return handle_; }
  bool valid() const { return handle_ != NoHandle(); }
  void Reset(NativeHandle handle = NoHandle());
  NativeHandle Release();
  /// Closes and reports a failure of the close itself.
  void Close();

 private:
  NativeHandle handle_;
};

[[noreturn]] void ThrowError(ErrorCode error);
[[noreturn]] void ThrowLastError();

// ---- paths -------------------------------------------------------------------

/// GetFullPathNameW of `path`.
std::wstring FullPath(const std::wstring& path);

/// A full path in its \\?\ form (no MAX_PATH limit, no device names).
std::wstring LongForm(const std::wstring& full);

/// `path` (UTF-8) for the wide functions, in its \\?\ form where it would reach
/// MAX_PATH with the longest suffix the backend adds to it.
std::wstring Wide(const std::string& path);

/// The system's own name of `path` (\??\C:\...), which a rename through a handle
/// needs.
std::wstring NtPathName(const std::wstring& path);

// ---- waiting -----------------------------------------------------------------

/// The errors that mean another program has the file open in a way that excludes
/// ours: they pass when it closes the file.
bool InUse(ErrorCode error);

/// Retries `attempt` after Backoff's pauses while it fails (last error set) with an
/// error that `transient` accepts, until the deadline of the innermost WaitsUntil
/// on this thread (kLockWaitMs from the first attempt where there is none). Returns
/// the last error, or 0 on success.
ErrorCode Retry(const std::function<bool()>& attempt,
                const std::function<bool(ErrorCode)>& transient);

/// While it lives, every Retry on this thread ends by `deadline`: the waits of one
/// command, however deep in the save or the lock, share the command's deadline.
class WaitsUntil {
 public:
  explicit WaitsUntil(Deadline deadline);
  ~WaitsUntil();
  WaitsUntil(const WaitsUntil&) = delete;
  WaitsUntil& operator=(const WaitsUntil&) = delete;

  /// The innermost one's deadline on this thread; kLockWaitMs from now where none is.
  static Deadline Current();

 private:
  Deadline deadline_;
  const WaitsUntil* outer_;
};

/// The deadlines of the locks a file system gave out that are still held, by path:
/// a read or save of a locked file waits no longer than the command holding it.
class LockDeadlines {
 public:
  /// `lock`, which records `deadline` for `path` until it is let go.
  std::unique_ptr<FileLock> Keep(const std::wstring& path, std::unique_ptr<FileLock> lock,
                                 Deadline deadline);
  /// The deadline of a lock held on `path`; kLockWaitMs from now where none is.
  Deadline For(const std::wstring& path) const;

 private:
  struct Held {
    std::mutex mutex;
    std::multimap<std::wstring, Deadline> deadlines;
  };
  std::shared_ptr<Held> held_ = std::make_shared<Held>();  // outlives the locks
};

/// A wait that ran out on a file in use is error 32 whatever the last code was.
[[noreturn]] void ThrowWaitResult(ErrorCode error, bool in_use);

// ---- reading and writing through a handle -------------------------------------

void WriteAll(NativeHandle file, std::string_view data);
/// Everything from the current position to the end.
std::string ReadRest(NativeHandle file);
void Rewind(NativeHandle file);
/// The file's size now. Throws FileError.
std::uint64_t SizeOf(NativeHandle file);

// ---- through a handle, from ntdll (every Windows since 2000 has it) ------------

bool RenameByHandle(NativeHandle file, const std::wstring& nt_target, bool replace);
bool SetAttributesByHandle(NativeHandle file, ErrorCode attributes);
bool DeleteByHandle(NativeHandle file);

/// Which file a handle is open on: its volume's serial number and its index there.
/// Every name of one file (hard links, links, other spellings) gives the same.
struct FileId {
  std::uint32_t volume = 0;
  std::uint64_t index = 0;
  bool operator==(const FileId&) const = default;
};

/// The FileId of an open file, and into `names` (where given) how many names it
/// has; false (last error set) when the system cannot tell.
bool IdOf(NativeHandle file, FileId& id, std::uint32_t* names = nullptr);

/// The file attributes of an open file, or FileError.
ErrorCode AttributesOf(NativeHandle file);

/// The system's name of the file open as `file`, every link on the way followed
/// (also a Unix symbolic link under wine): \Device\HarddiskVolume1\dir\name on
/// Windows, \??\C:\dir\name under wine. The same file opened the same way always
/// gives the same name, so a name beneath another's is a path beneath it. Empty
/// when the system cannot tell.
std::wstring SystemPathOf(NativeHandle file);

/// Whether the system path `inner` lies beneath `outer` (no case distinction).
bool IsBeneath(const std::wstring& inner, const std::wstring& outer);

/// The file's own long name (the last part of SystemPathOf, an 8.3 name turned into
/// its long name). Throws FileError.
std::string FinalNameOf(NativeHandle file);

// ---- helper files beside a list ------------------------------------------------

/// Opens the existing helper file at `path` for `access` (share: `share`) exactly
/// where it stands: never a reparse point, and under wine never a Unix symbolic link
/// or a file whose name leads elsewhere, which deleting through the handle would
/// delete. An invalid handle with the last error set otherwise (ERROR_ACCESS_DENIED
/// for a link).
Handle OpenHelper(const std::wstring& path, ErrorCode access, ErrorCode share);

/// Removes what a killed run left at `path` when it is a plain file that OpenHelper
/// can have; false (nothing touched) for anything else. A file held without sharing
/// deletion is waited for (then error 32).
bool RemoveLeftover(const std::wstring& path);

// ---- access rules and owners (files_win32_security.cpp) --------------------------

/// The access part (DACL) of a file's security descriptor, self-relative; empty when
/// it cannot be read.
std::vector<std::byte> AccessRulesOf(NativeHandle file);

/// Whether the file open as `file` was made by this run's user, by the owner of
/// `reference` (the list it lies beside), or by the system or the administrators:
/// only such a helper file counts. A file whose owner cannot be read counts for
/// nothing.
bool MadeByTrusted(NativeHandle file, NativeHandle reference);

// ---- the save and the lock ---------------------------------------------------------

/// Throws FileError 5 when the file open as its argument is not one the caller may
/// reach (a Folder: not beneath the folder held). Empty: every file may be reached.
using ReachCheck = std::function<void(NativeHandle)>;

/// What the FileSystem's FileExists does for `path`.
bool Exists(const std::wstring& path);

/// What the FileSystem's ReadFile does for `path`; `check` is asked about the file.
std::string ReadWhole(const std::wstring& path, const ReachCheck& check);

/// What the FileSystem's SaveFile does (see base/filesystem.h) to the file at
/// `target`; `check` is asked about every file it opens.
void Save(const std::wstring& target, std::span<const std::string_view> parts,
          const ReachCheck& check = {});

/// Recovery (S0 of journal.cpp) for the list at `target` locked through `lock`:
/// finishes or drops the journal a killed save left beside it, and deletes the
/// journal unless it is kept for a run that can read the list. `check` is asked
/// about the list it opens. Needs the list's lock.
void RecoverJournal(const std::wstring& target, NativeHandle lock, const ReachCheck& check);

/// Takes the lock (see base/filesystem.h) and nothing else: it writes no list. Every
/// wait ends by `deadline`.
std::unique_ptr<FileLock> TakeLock(const std::wstring& target, const ReachCheck& check,
                                   Deadline deadline);

/// Recovery for the list that `lock` (from TakeLock) holds, as RecoverJournal; does
/// nothing for a lock that holds no list (a new list, one this run may not write).
/// Run once the lock is held, before the list is read.
void Recover(FileLock& lock);

/// What the FileSystem's Lock does: TakeLock, then Recover, every wait of both ending
/// by `deadline`.
std::unique_ptr<FileLock> LockAndRecover(const std::wstring& target, const ReachCheck& check,
                                         Deadline deadline);

/// For tests: called with the name of each step of a save as it is reached (see the
/// protocol in files_win32_save.cpp), so that a test can end the run there. Null in
/// the programs.
extern void (*save_step_for_tests)(const char* step);

/// For tests: called each time a read or a save finds the file held by another
/// program and waits for it. Null in the programs.
extern void (*wait_seen_for_tests)();

/// InUse, telling wait_seen_for_tests of a wait it starts.
bool InUseWaited(ErrorCode error);

/// The longest name a helper file beside a list may have: NTFS takes 255 UTF-16
/// units, a Unix file system under wine 255 bytes of UTF-8.
inline constexpr size_t kLongestName = 255;

/// The name of a helper file beside the list at `target`: the list's name followed by
/// `suffix`, or, where that would be longer than kLongestName, the start of the list's
/// name, a number made from all of it (the same for every spelling of it in capitals
/// or small letters) and `suffix`.
std::wstring HelperName(const std::wstring& target, std::wstring_view suffix);

/// The names of helper files beside a list at `target`.
std::wstring TempName(const std::wstring& target);
std::wstring LockName(const std::wstring& target);
/// The journal of the file `id` in the folder of `target`: named by the file, so that
/// every name of the list in that folder finds it.
std::wstring JournalName(const std::wstring& target, const FileId& id);

}  // namespace flashtool::win32
