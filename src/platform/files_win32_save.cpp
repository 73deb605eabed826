#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>

#include "base/checksum.h"
#include "base/errors.h"
#include "platform/files_win32_internal.h"

// The save protocol on Windows. Every save runs with the list's lock held
// (files_win32_lock.cpp), so no two saves of one file overlap.
//
// An existing list is rewritten in place: it keeps its owner, access rules, marks,
// other names and streams, and only the right to write it is needed.
//   R0  The list holds OLD; no journal.
//   R1  The journal is being written beside the list, named by the list's file index
//       (every name of the list in that folder finds it), with the list's access
//       rules, from scratch (CREATE_NEW: never through a link): a header (the list's
//       volume and index, the sizes and checksums of OLD and NEW), OLD, NEW, and a
//       trailer with the checksum of all that. The list holds OLD.
//   R2  The journal is whole and flushed. The list holds OLD.
//   R3  NEW is being written over the list from its start: the list holds NEW up to
//       some point and OLD after it, never less than the shorter of the two; then it
//       is cut to NEW's size.
//   R4  The list holds NEW, flushed. The journal is still there.
//   R5  The journal is deleted: the save is done.
//   A write that fails (a full disk) writes OLD back the same way (R3 backwards) and
//   deletes the journal; where even that fails, the journal stays.
//   Where no journal can be made (a folder without the right to create files, rules
//   that cannot be read) the save goes R0, R3, R4: a kill leaves NEW followed by the
//   rest of OLD, never a shorter or empty file.
//
// A list that does not exist yet is written beside its name and renamed into place:
//   N0  No list; the run holds the lock file (files_win32_lock.cpp).
//   N1  NAME.flashtool-tmp is created from scratch (CREATE_NEW), hidden, and written.
//   N2  It is whole and flushed.
//   N3  It is renamed to NAME, never over a file that appeared meanwhile: done. Where
//       one did (another run's, through a spelling of NAME in other capitals, whose
//       lock file two runs created at once), the temporary file goes and the command
//       starts over on that list (FileAppeared).
//
// What a killed run leaves, and what the next run does:
//   R0, R5, N0, N3  Nothing is left.
//   R1  A journal whose trailer does not match: the next holder of the list's lock
//       deletes it and leaves the list as it is (still OLD).
//   R2, R3, R4  A whole journal, the list in a state this save produces: OLD, NEW, or
//       a length from the shorter to the longer of them with every byte OLD's or
//       NEW's at its place. The next holder of the lock finishes the save (writes NEW
//       over the list, flushes, cuts it) and deletes the journal. Any other content
//       (a hand edit, a restored backup, another program's write) is kept as it is
//       and the journal deleted: a journal is applied only where its own save could
//       have left the list, and only to the file it names.
//   N1, N2  A hidden NAME.flashtool-tmp: the next save of a new list at NAME removes
//       it where it is a plain file (never through a link) and otherwise writes
//       beside it under a name of its own.
// Which runs do that: only one that may write the list takes its lock, so only such a
// run finishes or deletes a journal; a run that may only read the list takes no lock
// and reads the list as it is. A journal counts only when this run's user, the list's
// owner, the system or the administrators made it: whoever else could create files in
// the folder cannot write the list through one, and a helper file is never opened
// through a link (which under wine could make a delete reach another file).

namespace flashtool::win32 {

void (*save_step_for_tests)(const char* step) = nullptr;

namespace {

void Step(const char* step) {
  if (save_step_for_tests != nullptr) save_step_for_tests(step);
}

// ---- the journal ---------------------------------------------------------------------

constexpr char kJournalMark[16] = {'f', 'l', 'a', 's', 'h', 't', 'o', 'o',
                                   'l', '-', 'w', 'j', 'r', 'n', 'l', '2'};
constexpr size_t kHeaderSize = sizeof kJournalMark + 6 * 8;
constexpr size_t kTrailerSize = 8 + sizeof kJournalMark;

void AppendNumber(std::string& out, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

std::uint64_t NumberAt(std::string_view in, size_t at) {
  std::uint64_t value = 0;
  for (size_t i = 8; i-- > 0;) value = (value << 8) | static_cast<unsigned char>(in[at + i]);
  return value;
}

// What a whole journal records.
struct JournalRecord {
  FileId id;
  std::string_view old_content, new_content;
};

// The record in `journal`, when it is whole: its trailer matches all before it and
// the contents match their checksums.
bool ParseJournal(std::string_view journal, JournalRecord& record) {
  const std::string_view mark(kJournalMark, sizeof kJournalMark);
  if (journal.size() < kHeaderSize + kTrailerSize || journal.substr(0, mark.size()) != mark ||
      journal.substr(journal.size() - mark.size()) != mark) {
    return false;
  }
  const std::string_view body = journal.substr(0, journal.size() - kTrailerSize);
  if (NumberAt(journal, body.size()) != ChecksumOf(body)) return false;
  size_t at = mark.size();
  record.id.volume = static_cast<std::uint32_t>(NumberAt(journal, at));
  record.id.index = NumberAt(journal, at + 8);
  const std::uint64_t old_size = NumberAt(journal, at + 16);
  const std::uint64_t new_size = NumberAt(journal, at + 24);
  const size_t contents = body.size() - kHeaderSize;
  if (old_size > contents || new_size != contents - old_size) return false;
  record.old_content = body.substr(kHeaderSize, static_cast<size_t>(old_size));
  record.new_content = body.substr(kHeaderSize + static_cast<size_t>(old_size));
  return ChecksumOf(record.old_content) == NumberAt(journal, at + 32) &&
         ChecksumOf(record.new_content) == NumberAt(journal, at + 40);
}

// Whether `list` is a state the save of `record` can leave it in (R2 to R4).
bool SaveCouldLeave(std::string_view list, const JournalRecord& record) {
  const std::string_view old_content = record.old_content, new_content = record.new_content;
  if (list == old_content || list == new_content) return true;
  if (list.size() < std::min(old_content.size(), new_content.size()) ||
      list.size() > std::max(old_content.size(), new_content.size())) {
    return false;
  }
  for (size_t i = 0; i < list.size(); ++i) {
    const bool from_old = i < old_content.size() && list[i] == old_content[i];
    const bool from_new = i < new_content.size() && list[i] == new_content[i];
    if (!from_old && !from_new) return false;
  }
  return true;
}

// Writes `content` over `file` from its start and cuts off what is left of the old
// content (`old_size` bytes) only once the new content is on the disk: a run stopped
// on the way leaves the new content followed by the end of the old one, never a
// file cut short or empty.
void Overwrite(HANDLE file, std::string_view content, std::uint64_t old_size) {
  Rewind(file);
  WriteAll(file, content.substr(0, content.size() / 2));
  Step("list half written");
  WriteAll(file, content.substr(content.size() / 2));
  if (!FlushFileBuffers(file)) ThrowLastError();
  Step("list written");
  if (content.size() >= old_size) return;
  if (!SetEndOfFile(file)) ThrowLastError();
  if (!FlushFileBuffers(file)) ThrowLastError();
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
      InUse);
  if (error != 0) ThrowWaitResult(error, InUse(error));
  return Handle(handle);
}

class Journal {
 public:
  Journal() = default;
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;
  // A journal still held here protects nothing any more (the save did not start, or
  // the list holds OLD again): it goes.
  ~Journal() {
    if (file_.valid()) DeleteByHandle(file_.get());
  }

  // Writes the record of a save from OLD to NEW of the file `id` to the new file
  // `name`, with the access rules `descriptor` (the list's own, so that the copy shows
  // no one what the list does not), flushed. False when none can be made here.
  bool Write(const std::wstring& name, void* descriptor, const FileId& id,
             std::string_view old_content, std::string_view new_content) {
    // The lock holder finished or dropped any journal it could trust when it took
    // the lock; what is left at the name is not ours to apply. Where it cannot go,
    // the save goes on without a journal.
    try {
      RemoveLeftover(name);
    } catch (const FileError&) {
    }
    SECURITY_ATTRIBUTES security{sizeof security, descriptor, FALSE};
    file_.Reset(CreateFileW(name.c_str(), GENERIC_WRITE | DELETE, 0, &security, CREATE_NEW,
                            FILE_ATTRIBUTE_HIDDEN, nullptr));
    if (!file_.valid()) return false;
    Step("journal created");
    std::string header(kJournalMark, sizeof kJournalMark);
    AppendNumber(header, id.volume);
    AppendNumber(header, id.index);
    AppendNumber(header, old_content.size());
    AppendNumber(header, new_content.size());
    AppendNumber(header, ChecksumOf(old_content));
    AppendNumber(header, ChecksumOf(new_content));
    std::string trailer;
    AppendNumber(trailer, Checksum64().Add(header).Add(old_content).Add(new_content).value());
    trailer.append(kJournalMark, sizeof kJournalMark);
    for (std::string_view part : {std::string_view(header), old_content, new_content}) {
      WriteAll(file_.get(), part);
    }
    Step("journal without trailer");
    WriteAll(file_.get(), trailer);
    if (!FlushFileBuffers(file_.get())) ThrowLastError();
    Step("journal whole");
    return true;
  }

  // Leaves the journal for the next run: the list could not be made whole.
  void Keep() { file_.Reset(); }

 private:
  Handle file_;
};

// Rewrites the existing list at `target` in place (R0 to R5).
void RewriteInPlace(const std::wstring& target, std::span<const std::string_view> parts,
                    const ReachCheck& check) {
  Handle list = OpenForRewrite(target);
  if (check) check(list.get());
  const std::string old_content = ReadRest(list.get());
  std::string content;
  for (std::string_view part : parts) content += part;
  Journal journal;
  FileId id;
  std::vector<std::byte> rules = AccessRulesOf(list.get());
  // Without the list's own access rules the copy could show the list to others: then
  // there is no journal.
  if (!rules.empty() && IdOf(list.get(), id)) {
    journal.Write(JournalName(target, id), rules.data(), id, old_content, content);
  }
  try {
    Overwrite(list.get(), content, old_content.size());
    Step("list whole");
  } catch (const FileError&) {
    try {
      // Cut to the old size whatever the failed write had reached.
      Overwrite(list.get(), old_content, std::numeric_limits<std::uint64_t>::max());
    } catch (const FileError&) {
      journal.Keep();
    }
    throw;
  }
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

void Recover(const std::wstring& target, NativeHandle list) {
  FileId id;
  if (!IdOf(list, id)) return;
  const std::wstring name = JournalName(target, id);
  if (GetFileAttributesW(name.c_str()) == INVALID_FILE_ATTRIBUTES) return;
  Handle journal = OpenHelper(name, GENERIC_READ | DELETE, FILE_SHARE_READ);
  if (!journal.valid()) return;
  if (MadeByTrusted(journal.get(), list)) {
    const std::string bytes = ReadRest(journal.get());
    JournalRecord record;
    if (ParseJournal(bytes, record) && record.id == id) {
      Handle writer = OpenForRewrite(target);
      FileId writer_id;
      if (IdOf(writer.get(), writer_id) && writer_id == id) {
        const std::string now = ReadRest(writer.get());
        if (now != record.new_content && SaveCouldLeave(now, record)) {
          Overwrite(writer.get(), record.new_content, now.size());
        }
        writer.Close();
      }
    }
  }
  DeleteByHandle(journal.get());
}

}  // namespace flashtool::win32
