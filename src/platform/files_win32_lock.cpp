#include <windows.h>

#include <memory>

#include "base/errors.h"
#include "platform/files_win32_internal.h"

// The lock. An existing list is locked on itself: a byte far beyond any content is
// locked through a handle that only reads, so no reader is kept out, and only after a
// handle for writing proved that this run may change the list, so someone who may
// only read it cannot hold writers off. A byte lock belongs to the file, not to the
// name it was opened by: runs through every name of one file (hard links, links,
// short names) exclude each other. A run that waited checks that the name still leads
// to the file it locked.
//
// A list that does not exist yet is locked by NAME.flashtool-lock beside it, by a
// byte lock on that file, which the run creates (deleted when its handle closes) or
// takes over from a run that was killed, and which the run that creates the list
// holds until it ends; a run locking the existing list waits while someone holds it.
// The file counts only as it is meant: a plain file (never a link or a reparse point)
// made by this run's user, the list's owner, the system or the administrators, and
// held. Anything else at that name (planted, undeletable, a link) is left alone and
// holds no one up: the run goes on without it, and the new list is still never put
// over a file that appeared meanwhile. The system drops byte locks for a process
// however it ends, so a crashed run leaves no lock behind.
//
// Taking the lock writes no list: a killed save's journal is recovered by its own
// step once the lock is held (Recover, S0 of journal.cpp).

namespace flashtool::win32 {
namespace {

// Where the list's lock byte lies: beyond any list, so that no read or write of the
// content meets it.
constexpr DWORD kListLockOffsetHigh = 0x7fffffff;
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

class HeldLock : public FileLock {
 public:
  HeldLock(Handle lock_file, bool delete_lock_file, Handle list, std::wstring target,
           ReachCheck check)
      : lock_file_(std::move(lock_file)),
        delete_lock_file_(delete_lock_file),
        list_(std::move(list)),
        target_(std::move(target)),
        check_(std::move(check)) {}
  ~HeldLock() override {
    // Deleted while still locked, so no run takes a file on its way out.
    if (lock_file_.valid() && delete_lock_file_) DeleteByHandle(lock_file_.get());
  }

  void Recover() {
    if (list_.valid()) RecoverJournal(target_, list_.get(), check_);
  }

 private:
  Handle lock_file_;
  bool delete_lock_file_;
  Handle list_;
  std::wstring target_;
  ReachCheck check_;
};

bool LockByte(HANDLE file, DWORD offset_high) {
  OVERLAPPED at{};
  at.OffsetHigh = offset_high;
  return LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at) != 0;
}

void UnlockByte(HANDLE file, DWORD offset_high) {
  OVERLAPPED at{};
  at.OffsetHigh = offset_high;
  UnlockFileEx(file, 0, 1, 0, &at);
}

// Whether the name `path` leads to the file open as `file`.
bool NameLeadsTo(const std::wstring& path, HANDLE file) {
  const Handle again(CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr,
                                 OPEN_EXISTING, 0, nullptr));
  FileId held, named;
  return again.valid() && IdOf(file, held) && IdOf(again.get(), named) && held == named;
}

// Whether a run that may be creating the list holds the lock file beside `target`.
// A lock file of a run that is gone is removed on the way.
bool LockFileHeld(const std::wstring& target, HANDLE list) {
  const std::wstring name = LockName(target);
  if (GetFileAttributesW(name.c_str()) == INVALID_FILE_ATTRIBUTES) return false;
  const Handle probe = OpenHelper(name, GENERIC_READ | DELETE, kShareAll);
  if (!probe.valid()) {
    if (!InUse(GetLastError())) return false;
    // Held without sharing: a run of an earlier version, if one of ours made it.
    const Handle owner_only(CreateFileW(name.c_str(), READ_CONTROL, kShareAll, nullptr,
                                        OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    return owner_only.valid() && MadeByTrusted(owner_only.get(), list);
  }
  if (!MadeByTrusted(probe.get(), list)) return false;
  if (!LockByte(probe.get(), 0)) return InUse(GetLastError());
  DeleteByHandle(probe.get());
  UnlockByte(probe.get(), 0);
  return false;
}

// One attempt at the lock on the existing list at `target`: 0 with the lock's handle
// in `held`, or the error.
DWORD TryLockList(const std::wstring& target, bool mind_lock_file, const ReachCheck& check,
                  Handle& held) {
  Handle writer(
      CreateFileW(target.c_str(), GENERIC_WRITE, kShareAll, nullptr, OPEN_EXISTING, 0, nullptr));
  if (!writer.valid()) return GetLastError();
  // No run changes a file marked read-only, so none takes its lock, even where the
  // system opens it for writing all the same (wine run by root).
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(writer.get(), &info)) return GetLastError();
  if (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) return ERROR_ACCESS_DENIED;
  Handle lock(
      CreateFileW(target.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING, 0, nullptr));
  // Someone who may write but not read the list holds it for writing. A handle for
  // writing is kept no longer than needed: it keeps out every reader that does not
  // share writing.
  if (lock.valid()) {
    writer.Reset();
  } else {
    lock = std::move(writer);
  }
  if (!LockByte(lock.get(), kListLockOffsetHigh)) return GetLastError();
  if (check) check(lock.get());
  // The name may have been given to another file meanwhile: then that one is locked.
  if (!NameLeadsTo(target, lock.get())) return ERROR_LOCK_VIOLATION;
  if (mind_lock_file && LockFileHeld(target, lock.get())) return ERROR_SHARING_VIOLATION;
  held = std::move(lock);
  return 0;
}

// Locks the existing list at `target`, waiting for other runs; 0 with the lock's handle
// in `held`, or the error: ERROR_FILE_NOT_FOUND when there is no list,
// ERROR_ACCESS_DENIED when this run may not write it, an in-use error when the wait
// ran out.
DWORD LockList(const std::wstring& target, bool mind_lock_file, const ReachCheck& check,
               Handle& held) {
  return Retry(
      [&] {
        const DWORD error = TryLockList(target, mind_lock_file, check, held);
        SetLastError(error);
        return error == 0;
      },
      InUse);
}

// The lock file of a list that does not exist yet, held; invalid when there is none
// to be had (a missing folder, one without write access, a bad name, or something at
// its name that is not a lock file of ours). `created`: this run made it (it goes
// when its handle closes); otherwise it was taken over and goes when released.
Handle TakeLockFile(const std::wstring& target, const ReachCheck& check, bool& created) {
  const std::wstring name = LockName(target);
  Handle held;
  bool give_up = false;
  const auto attempt = [&] {
    created = true;
    Handle file(CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, kShareAll, nullptr,
                            CREATE_NEW, FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_DELETE_ON_CLOSE,
                            nullptr));
    if (!file.valid()) {
      const DWORD error = GetLastError();
      if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) {
        // A lock file on its way out shows as access denied for a moment, while the
        // name still has attributes that cannot be read.
        if (error == ERROR_ACCESS_DENIED &&
            GetFileAttributesW(name.c_str()) == INVALID_FILE_ATTRIBUTES &&
            GetLastError() == ERROR_ACCESS_DENIED) {
          SetLastError(ERROR_SHARING_VIOLATION);
          return false;
        }
        give_up = true;
        SetLastError(error);
        return false;
      }
      created = false;
      file = OpenHelper(name, GENERIC_READ | GENERIC_WRITE | DELETE, kShareAll);
      if (!file.valid()) {
        const DWORD open_error = GetLastError();
        // Gone meanwhile: try again. Held without sharing by a run of an earlier
        // version: wait for it, if one of ours made it.
        if (open_error == ERROR_FILE_NOT_FOUND) return false;
        if (InUse(open_error)) {
          const Handle owner_only(CreateFileW(name.c_str(), READ_CONTROL, kShareAll, nullptr,
                                              OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT,
                                              nullptr));
          if (owner_only.valid() && MadeByTrusted(owner_only.get(), nullptr)) {
            SetLastError(ERROR_SHARING_VIOLATION);
            return false;
          }
        }
        give_up = true;
        return false;
      }
      if (!MadeByTrusted(file.get(), nullptr)) {
        give_up = true;
        return false;
      }
    }
    if (check) check(file.get());
    if (!LockByte(file.get(), 0)) return false;
    // Its holder deletes it before letting go: a run that waited for it may hold a
    // file that has no name any more.
    if (!NameLeadsTo(name, file.get())) {
      SetLastError(ERROR_LOCK_VIOLATION);
      return false;
    }
    held = std::move(file);
    return true;
  };
  const DWORD error =
      Retry(attempt, [&](DWORD e) { return !give_up && (InUse(e) || e == ERROR_FILE_NOT_FOUND); });
  if (error == 0) return held;
  if (!give_up && InUse(error)) ThrowError(kErrorSharingViolation);
  return Handle();
}

}  // namespace

std::unique_ptr<FileLock> TakeLock(const std::wstring& target, const ReachCheck& check,
                                   Deadline deadline) {
  const WaitsUntil waits(deadline);
  Handle lock_file, list;
  bool created = false;
  DWORD error = LockList(target, true, check, list);
  // No list yet: the lock file keeps two runs from creating it at once. The run
  // waited for may have created it meanwhile; then its own lock counts.
  if (error == ERROR_FILE_NOT_FOUND) {
    lock_file = TakeLockFile(target, check, created);
    error = LockList(target, false, check, list);
  }
  if (error == 0) {
    return std::make_unique<HeldLock>(std::move(lock_file), !created, std::move(list), target,
                                      check);
  }
  if (InUse(error)) ThrowError(kErrorSharingViolation);
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
      return std::make_unique<HeldLock>(std::move(lock_file), !created, Handle(), target, check);
    case ERROR_ACCESS_DENIED:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_FILENAME_EXCED_RANGE:
      // Who may not write the list holds no lock: a command that only reads needs
      // none, and a save reports what is wrong.
      return std::make_unique<FileLock>();
    default:
      ThrowError(error);
  }
}

void Recover(FileLock& lock) {
  if (auto* held = dynamic_cast<HeldLock*>(&lock)) held->Recover();
}

std::unique_ptr<FileLock> LockAndRecover(const std::wstring& target, const ReachCheck& check,
                                         Deadline deadline) {
  auto lock = TakeLock(target, check, deadline);
  const WaitsUntil waits(deadline);
  Recover(*lock);
  return lock;
}

}  // namespace flashtool::win32
