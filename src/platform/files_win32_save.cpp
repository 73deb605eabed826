#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "base/errors.h"
#include "platform/files_win32_internal.h"
#include "platform/journal.h"

// The save protocol on Windows. Every save runs with the list's lock held
// (files_win32_lock.cpp), so no two saves of one file overlap.
//
// An existing list is rewritten in place by the shared journal: steps S0-S4 of
// journal.cpp, with what a kill leaves at each. It keeps its owner, access rules,
// marks, other names and streams, and only the right to write it is needed. What is
// Windows' own:
//   Who    Only a run that may write the list takes its lock (files_win32_lock.cpp),
//          so only such a run recovers or writes a journal; a run that may only read
//          takes no lock and reads the list as it is. A write-only run holds the
//          lock but cannot read the list: S0 keeps the journal for one that can.
//   Where  Beside the list, .flashtool-INDEX.journal, named by the list's file index
//          (every name of the list in that folder finds it; names elsewhere by S2's
//          record): created from scratch
//          (CREATE_NEW, never through a link), hidden, with the list's own access
//          rules (so the copy shows no one what the list does not); where those
//          rules cannot be read or the folder takes no new file there is no
//          journal, and the save goes S1, S3, S4. The identity it records is the
//          volume's serial number and the file index (whose NTFS sequence number
//          tells a reused record); birth 0.
//   S0     Run by the save's caller once the lock is held (Recover below: the
//          FileSystem's and the Folder's Lock, and OpenList), never by taking the
//          lock. A journal counts only when this run's user, the list's owner, the
//          system or the administrators made it: whoever else could create files in
//          the folder cannot write the list through one. A journal that S0 does not
//          keep is deleted, whatever it held; one of an earlier version (format
//          flashtool-wjrnl2, same name) is never whole to journal.cpp, so it goes
//          unread and the list stays as it is.
//   S2     RecordJournal records nothing on the list: a stream or mark would change
//          what the list has, which the save keeps. A list with several names (its
//          link count) gets its journal's place recorded for the user before S2,
//          in HKCU\Software\flashtool\Journals as VOLUME-INDEX = the journal's full
//          path (a kill leaves it too), and the record goes once the journal went,
//          so the user's run through a name in another folder finds the journal at
//          S0; a list with one name is never looked up there. A recorded journal
//          counts only under the list's journal name, on the list's volume. Not
//          covered: another user's run through a name in another folder (it builds
//          on the list as it finds it, and the next run through the journal's
//          folder, finding the list changed since, drops the journal), and a save
//          whose record could not be written (the user's key cannot be made). The
//          file's other names are not looked up instead: FindFirstFileNameW is
//          missing on XP and under wine.
//   S4     The emptied journal is deleted. Killed between the two: an empty journal,
//          which S0 deletes.
//   Steps for tests: save_step_for_tests is told each write to the list or the
//   journal as it is done ("journal written", "journal flushed", "list half
//   written", "list written", "list cut", "list flushed", "journal cut"); a write of
//   the list is done in two halves, so that a test can end the run amid it.
//
// A list that does not exist yet is written beside its name and renamed into place
// (the new-list steps of files_posix_save.cpp, the run holding the lock file of
// files_win32_lock.cpp throughout):
//   N1  NAME.flashtool-tmp is created from scratch (CREATE_NEW), hidden, written and
//       flushed. Killed: a hidden NAME.flashtool-tmp, which the next save at NAME
//       removes where it is a plain file (never through a link) and otherwise writes
//       beside under a name of its own; the list is missing as before.
//   N2  It is renamed to NAME, never over a file that appeared meanwhile: done.
//       Killed: the whole new list, nothing beside it.
//   N3  Where one did (another run's, through a spelling of NAME in other capitals,
//       whose lock file two runs created at once), the temporary file goes and the
//       command starts over on that list (FileAppeared). Killed: as N1 until the
//       temporary file is gone; the other run's list is kept.
// A helper file is never opened through a link (which under wine could make a delete
// reach another file).

namespace flashtool::win32 {

void (*save_step_for_tests)(const char* step) = nullptr;
void (*wait_seen_for_tests)() = nullptr;

bool InUseWaited(ErrorCode error) {
  const bool in_use = InUse(error);
  if (in_use && wait_seen_for_tests != nullptr) wait_seen_for_tests();
  return in_use;
}

namespace {

void Step(const char* step) {
  if (save_step_for_tests != nullptr) save_step_for_tests(step);
}

// ---- the list and its journal as journal.cpp reads and writes them ----------------

// Every call returns 0 or the Windows error.
class HandleFile : public journal::RandomAccess {
 public:
  // `list`: the list (its writes go in two halves and are told as the list's).
  HandleFile(HANDLE file, bool list) : file_(file), list_(list) {}

  int Size(std::uint64_t& size) override {
    LARGE_INTEGER now{};
    if (!GetFileSizeEx(file_, &now)) return LastError();
    size = static_cast<std::uint64_t>(now.QuadPart);
    return 0;
  }

  int ReadAt(std::uint64_t offset, char* into, size_t n) override {
    for (size_t used = 0; used < n;) {
      OVERLAPPED at = At(offset + used);
      DWORD got = 0;
      const auto chunk = static_cast<DWORD>(std::min<size_t>(n - used, 1u << 30));
      if (!::ReadFile(file_, into + used, chunk, &got, &at)) return LastError();
      if (got == 0) return ERROR_HANDLE_EOF;
      used += got;
    }
    return 0;
  }

  int WriteAt(std::uint64_t offset, std::string_view data) override {
    if (!list_) return Told(WriteAll(offset, data), "journal written");
    const size_t half = data.size() / 2;
    if (int err = Told(WriteAll(offset, data.substr(0, half)), "list half written")) return err;
    return Told(WriteAll(offset + half, data.substr(half)), "list written");
  }

  int Truncate(std::uint64_t size) override {
    LARGE_INTEGER at{};
    at.QuadPart = static_cast<LONGLONG>(size);
    const bool cut = SetFilePointerEx(file_, at, nullptr, FILE_BEGIN) && SetEndOfFile(file_);
    return Told(cut ? 0 : LastError(), list_ ? "list cut" : "journal cut");
  }

  int Flush() override {
    return Told(FlushFileBuffers(file_) ? 0 : LastError(),
                list_ ? "list flushed" : "journal flushed");
  }

 private:
  static int LastError() {
    const DWORD error = GetLastError();
    return static_cast<int>(error != 0 ? error : ERROR_GEN_FAILURE);
  }

  static OVERLAPPED At(std::uint64_t offset) {
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset & 0xffffffffu);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    return at;
  }

  int WriteAll(std::uint64_t offset, std::string_view data) {
    while (!data.empty()) {
      OVERLAPPED at = At(offset);
      DWORD written = 0;
      const auto chunk = static_cast<DWORD>(std::min<size_t>(data.size(), 1u << 30));
      if (!::WriteFile(file_, data.data(), chunk, &written, &at)) return LastError();
      data.remove_prefix(written);
      offset += written;
    }
    return 0;
  }

  // `err`, once a test was told the step it ended (when it succeeded).
  static int Told(int err, const char* step) {
    if (err == 0) Step(step);
    return err;
  }

  HANDLE file_;
  bool list_;
};

journal::Identity IdentityOf(const FileId& id) { return {id.volume, id.index, 0}; }

// ---- where a run through a name in another folder finds the journal --------------

// The user's record of the journals of lists with several names: the value
// VOLUME-INDEX holds the journal's full path while its save runs and after a kill,
// until a run through any name has finished or dropped it.
constexpr wchar_t kPlacesKey[] = L"Software\\flashtool\\Journals";

std::wstring PlaceName(const FileId& id) {
  std::wstring name(25, L'-');
  for (size_t i = 0; i < 8; ++i) name[i] = L"0123456789abcdef"[(id.volume >> (28 - 4 * i)) & 0xf];
  for (size_t i = 0; i < 16; ++i) {
    name[9 + i] = L"0123456789abcdef"[(id.index >> (60 - 4 * i)) & 0xf];
  }
  return name;
}

// Records `journal` as the place of `id`'s journal; false where the user's record
// takes nothing.
bool RecordPlace(const FileId& id, const std::wstring& journal) {
  const std::wstring full = FullPath(journal);
  HKEY key = nullptr;
  if (RegCreateKeyExW(HKEY_CURRENT_USER, kPlacesKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key,
                      nullptr) != ERROR_SUCCESS) {
    return false;
  }
  const LONG set = RegSetValueExW(key, PlaceName(id).c_str(), 0, REG_SZ,
                                  reinterpret_cast<const BYTE*>(full.c_str()),
                                  static_cast<DWORD>((full.size() + 1) * sizeof(wchar_t)));
  RegCloseKey(key);
  return set == ERROR_SUCCESS;
}

// The recorded place of `id`'s journal; empty where there is none, or where what is
// recorded is no journal of that file's name.
std::wstring RecordedPlace(const FileId& id, const std::wstring& journal_here) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, kPlacesKey, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) {
    return {};
  }
  std::vector<wchar_t> value(32768 + 1, L'\0');
  DWORD type = 0;
  DWORD bytes = static_cast<DWORD>((value.size() - 1) * sizeof(wchar_t));
  const LONG got = RegQueryValueExW(key, PlaceName(id).c_str(), nullptr, &type,
                                    reinterpret_cast<BYTE*>(value.data()), &bytes);
  RegCloseKey(key);
  if (got != ERROR_SUCCESS || type != REG_SZ) return {};
  const std::wstring place(value.data());
  const auto leaf = [](const std::wstring& path) { return path.substr(path.rfind(L'\\') + 1); };
  return place.find(L'\\') != std::wstring::npos && leaf(place) == leaf(journal_here)
             ? place
             : std::wstring();
}

// Forgets the place of `id`'s journal where it is `journal`'s.
void ForgetPlace(const FileId& id, const std::wstring& journal) {
  const std::wstring recorded = RecordedPlace(id, journal);
  if (recorded.empty() || lstrcmpiW(recorded.c_str(), FullPath(journal).c_str()) != 0) return;
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, kPlacesKey, 0, KEY_SET_VALUE, &key) != ERROR_SUCCESS) return;
  RegDeleteValueW(key, PlaceName(id).c_str());
  RegCloseKey(key);
}

// Opens an existing list for rewriting: others may go on reading it, but no one else
// may write it meanwhile. A holder that excludes writing is waited for.
Handle OpenForRewrite(const std::wstring& target) {
  HANDLE handle = INVALID_HANDLE_VALUE;
  const DWORD error = Retry(
      [&] {
        handle = CreateFileW(target.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                             OPEN_EXISTING, 0, nullptr);
        return handle != INVALID_HANDLE_VALUE;
      },
      InUseWaited);
  if (error != 0) ThrowWaitResult(error, InUse(error));
  return Handle(handle);
}

// The journal of one save, made from scratch at `name` with the access rules
// `descriptor` (the list's own); invalid where none can be made there. Whatever a
// killed run left at the name was recovered or dropped once the lock was taken; what
// is there now is not this run's to apply, and goes where it can.
Handle CreateJournal(const std::wstring& name, void* descriptor) {
  try {
    RemoveLeftover(name);
  } catch (const FileError&) {
  }
  SECURITY_ATTRIBUTES security{sizeof security, descriptor, FALSE};
  return Handle(CreateFileW(name.c_str(), GENERIC_WRITE | DELETE, 0, &security, CREATE_NEW,
                            FILE_ATTRIBUTE_HIDDEN, nullptr));
}

// Deletes the journal `journal` unless it still holds something (a save that could
// not put the old content back leaves it for S0); whether it went.
bool DeleteIfEmpty(HANDLE journal) {
  LARGE_INTEGER size{};
  return GetFileSizeEx(journal, &size) && size.QuadPart == 0 && DeleteByHandle(journal);
}

// Rewrites the existing list at `target` in place (S1-S4 of journal.cpp).
void RewriteInPlace(const std::wstring& target, std::span<const std::string_view> parts,
                    const ReachCheck& check) {
  Handle list = OpenForRewrite(target);
  if (check) check(list.get());
  const std::uint64_t old_size = SizeOf(list.get());
  FileId id;
  Handle journal;
  std::vector<std::byte> rules = AccessRulesOf(list.get());
  // Without the list's own access rules the copy could show the list to others: then
  // there is no journal.
  std::wstring journal_name;
  std::uint32_t names = 1;
  if (!rules.empty() && IdOf(list.get(), id, &names)) {
    journal_name = JournalName(target, id);
    journal = CreateJournal(journal_name, rules.data());
  }
  // A run through a name in another folder finds the journal by its recorded place.
  const bool recorded = journal.valid() && names > 1 && RecordPlace(id, journal_name);
  HandleFile list_file(list.get(), true);
  HandleFile journal_file(journal.get(), false);
  const int err = journal::RewriteInPlace(
      list_file, old_size, journal.valid() ? &journal_file : nullptr, IdentityOf(id), parts);
  if (journal.valid() && DeleteIfEmpty(journal.get()) && recorded) ForgetPlace(id, journal_name);
  if (err != 0) ThrowError(static_cast<ErrorCode>(err));
  list.Close();
}

// ---- a new list ------------------------------------------------------------------------

// The content of a new list, written beside it. Only the holder of the target's lock
// writes it. It stays open until it has taken the target's name or is deleted:
// renamed and deleted through its handle, so that no other program holding it (a
// virus scanner) can keep it from going, nor open it without sharing it for deleting.
class TempFile {
 public:
  explicit TempFile(const std::wstring& target) : target_(target) {}
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    if (file_.valid() && !committed_) DeleteByHandle(file_.get());
  }

  // Creates the file, hidden, with the access rules the folder gives new files: at
  // NAME.flashtool-tmp, or where something this run may not remove stands there, at
  // a name of this run's own.
  void Create() {
    const std::wstring fixed = TempName(target_);
    bool removed_stale = false;
    try {
      removed_stale = RemoveLeftover(fixed);
    } catch (const FileError&) {
    }
    if (TryCreate(fixed, removed_stale)) return;
    wchar_t own[24];
    const unsigned long long stamp =
        (static_cast<unsigned long long>(GetCurrentProcessId()) << 32) | GetTickCount();
    for (int i = 0; i < 16; ++i) own[i] = L"0123456789abcdef"[(stamp >> (60 - 4 * i)) & 0xf];
    own[16] = L'\0';
    if (!TryCreate(HelperName(target_, std::wstring(L".") + own + L".flashtool-tmp"), false)) {
      ThrowLastError();
    }
  }

  HANDLE get() const { return file_.get(); }

  void Write(std::span<const std::string_view> parts) {
    for (std::string_view part : parts) WriteAll(file_.get(), part);
    if (!FlushFileBuffers(file_.get())) ThrowLastError();
  }

  // Gives the file the target's name, marked for backup and no longer hidden.
  void Commit() {
    if (!SetAttributesByHandle(file_.get(), FILE_ATTRIBUTE_ARCHIVE)) ThrowLastError();
    const std::wstring nt_target = NtPathName(target_);
    const DWORD error = Retry([&] { return RenameByHandle(file_.get(), nt_target, false); }, InUse);
    // Another run made the list meanwhile, under this name or another spelling of it
    // that the lock file did not share: nothing is written, and the command starts
    // over on that list.
    if (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS) throw FileAppeared();
    if (error != 0) ThrowWaitResult(error, InUse(error));
    committed_ = true;
    file_.Reset();
  }

 private:
  // False (last error set) where the name is taken by something else; throws for
  // every other failure.
  bool TryCreate(const std::wstring& name, bool removed_stale) {
    HANDLE handle = INVALID_HANDLE_VALUE;
    // Others may read the half-written file but not write or remove it.
    const DWORD error = Retry(
        [&] {
          handle = CreateFileW(name.c_str(), GENERIC_WRITE | DELETE, FILE_SHARE_READ, nullptr,
                               CREATE_NEW, FILE_ATTRIBUTE_HIDDEN, nullptr);
          return handle != INVALID_HANDLE_VALUE;
        },
        // A file just deleted while another program still holds it keeps its name
        // (refused as access denied) until that program closes it.
        [&](DWORD e) { return InUse(e) || (removed_stale && e == ERROR_ACCESS_DENIED); });
    if (error == 0) {
      file_.Reset(handle);
      return true;
    }
    if (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS) {
      SetLastError(error);
      return false;
    }
    ThrowWaitResult(error, InUse(error) || removed_stale);
  }

  std::wstring target_;
  Handle file_;
  bool committed_ = false;
};

}  // namespace

void Save(const std::wstring& target, std::span<const std::string_view> parts,
          const ReachCheck& check) {
  const DWORD old_attributes = GetFileAttributesW(target.c_str());
  const bool exists = old_attributes != INVALID_FILE_ATTRIBUTES;
  if (!exists && GetLastError() != ERROR_FILE_NOT_FOUND) ThrowLastError();
  // A folder cannot be written as a file, and a read-only file must stay as it is;
  // neither gets better by waiting.
  if (exists && (old_attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY)) != 0) {
    ThrowError(ERROR_ACCESS_DENIED);
  }
  if (exists) {
    // Earlier versions saved through the temporary file; one a killed run left goes,
    // where it can.
    try {
      RemoveLeftover(TempName(target));
    } catch (const FileError&) {
    }
    RewriteInPlace(target, parts, check);
    return;
  }
  TempFile temp(target);
  temp.Create();
  if (check) check(temp.get());
  Step("new list created");
  temp.Write(parts);
  Step("new list written");
  temp.Commit();
}

void RecoverJournal(const std::wstring& target, NativeHandle lock, const ReachCheck& check) {
  FileId id;
  std::uint32_t names = 1;
  if (!IdOf(lock, id, &names)) return;
  std::wstring name = JournalName(target, id);
  // A list with one name is never looked up in the user's record.
  const std::wstring recorded = names > 1 ? RecordedPlace(id, name) : std::wstring();
  if (GetFileAttributesW(name.c_str()) == INVALID_FILE_ATTRIBUTES) {
    if (recorded.empty()) return;
    name = recorded;
    if (GetFileAttributesW(name.c_str()) == INVALID_FILE_ATTRIBUTES) {
      const DWORD error = GetLastError();
      if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) ForgetPlace(id, name);
      return;
    }
  }
  const Handle journal = OpenHelper(name, GENERIC_READ | GENERIC_WRITE | DELETE, FILE_SHARE_READ);
  if (!journal.valid()) return;
  // A journal elsewhere belongs to this file only on its volume.
  FileId journal_id;
  if (!IdOf(journal.get(), journal_id) || journal_id.volume != id.volume) return;
  if (MadeByTrusted(journal.get(), lock)) {
    // The lock's handle may only read: the list is opened again to be written, and
    // must still be the file locked. One this run cannot read keeps the journal.
    Handle list;
    FileId list_id;
    HANDLE raw = CreateFileW(target.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                             OPEN_EXISTING, 0, nullptr);
    if (raw == INVALID_HANDLE_VALUE && InUse(GetLastError())) {
      list = OpenForRewrite(target);
    } else {
      list.Reset(raw);
    }
    if (list.valid() && check) check(list.get());
    const bool same = list.valid() && IdOf(list.get(), list_id) && list_id == id;
    HandleFile journal_file(journal.get(), false);
    HandleFile list_file(list.get(), true);
    if (journal::Recover(journal_file, same ? &list_file : nullptr, IdentityOf(id)) ==
        journal::Recovered::kKept) {
      return;
    }
    if (list.valid()) list.Close();
  }
  if (DeleteByHandle(journal.get()) && !recorded.empty()) ForgetPlace(id, name);
}

}  // namespace flashtool::win32
