// The save in place and its journal, for every platform: the steps below run above
// the primitives of journal.h, which the POSIX and Windows backends implement; the
// backends decide where a journal lives and who may take the list's lock.
//
// Kinds of users: the OWNER of the list, a WRITER through the group or an ACL entry
// (who may also read it), a WRITE-ONLY user (may write, not read), a READER who may
// only read it, and a STRANGER who may do neither. Only those who may write it
// (owners, writers, write-only users) take the list's lock; readers and strangers
// write nothing, so no state below is theirs and nothing they do or leave is ever
// read as a journal. doc/saving.md holds these steps as one table, with the
// backends' own (lock, rename, new list) and what each file system gets.
//
// Every step runs with the list's lock held; none runs while taking it (taking a
// lock never writes a list).
//
//   S0  RECOVER. A journal found for the list (beside the list under the name its
//       identity gives, or where the list itself records it: see the backend) is
//       read. It is applied only when it is whole (its header checksum covers the
//       sizes and the checksums of the body), names this very file (device, file
//       number, birth) and the list holds exactly what a torn S3 of that save leaves:
//       the new content up to a point and the old after it, compared over the whole
//       file, past the new content's end too (by checksum). Then the new content is
//       written whole, the list cut and flushed, and the journal emptied. Anything
//       else (the old list, the new one, a hand edit, a later save through another
//       name, a restored backup, another file that got the number) is kept as it is
//       and the journal emptied. A run that cannot read the list (write-only) or
//       check the journal keeps it for one that can.
//       Killed: the journal is still whole and the list old, new or torn as before;
//       the next run does S0 again, which gives the same result.
//   S1  READ OLD. The old bytes the new content overwrites are read (no more).
//       Killed: nothing changed.
//   S2  JOURNAL. The list records where its journal is (on POSIX an extended
//       attribute naming the journal's path), so that a run through any name of the
//       list, in any folder, or after the list was moved, finds it; then a checksum
//       of the old bytes past the new content's end is taken, a piece at a time, the
//       body (old bytes, new content) written, then the header, then the journal
//       flushed. The record comes first so that no flush of the list is needed for
//       it (the list's flush at S3 writes only what the list holds).
//       Killed: the journal is cut short (no valid header) or empty, the list old,
//       and the record may lead to it: S0 drops both. Where no journal can be had (the backend
//       found no place for it) the save goes S1, S3, S4 and a kill at S3 leaves the list torn,
//       never shorter than the shorter of old and new.
//   S3  WRITE. The new content is written over the list from its start (never
//       emptied first), the rest cut off, and the list flushed. Killed: the list is
//       torn, and S0 of the next owner or writer writes the new content whole.
//   S4  DONE. The journal is emptied, then the record on the list removed. Killed
//       before: the list is the new one; S0 finds it so and empties the journal.
// A write that fails at S3 (a full disk) writes the old bytes back, cuts the list to
// its old size, flushes it, and empties the journal; where even that fails the
// journal stays for S0.
#include "platform/journal.h"

#include <algorithm>
#include <string>

#include "base/checksum.h"

namespace flashtool::journal {
namespace {

constexpr char kMagic[16] = "flashtool-jrnl4";
constexpr size_t kFields = 10;  // device ... header checksum, after the magic
constexpr size_t kHeaderSize = sizeof kMagic + kFields * 8;

struct Header {
  Identity id;
  std::uint64_t old_size = 0;  // the list's size before the save
  std::uint64_t kept = 0;      // the old bytes kept: min(old_size, new_size)
  std::uint64_t new_size = 0;
  std::uint64_t old_sum = 0;   // checksum of the kept old bytes
  std::uint64_t tail_sum = 0;  // checksum of the old bytes past the new content's end
  std::uint64_t new_sum = 0;
};

void Put(std::string& out, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

std::uint64_t Get(std::string_view in, size_t at) {
  std::uint64_t value = 0;
  for (size_t i = 8; i-- > 0;) value = (value << 8) | static_cast<unsigned char>(in[at + i]);
  return value;
}

std::string Encode(const Header& h) {
  std::string out(kMagic, sizeof kMagic);
  for (std::uint64_t v : {h.id.device, h.id.inode, h.id.birth, h.old_size, h.kept, h.new_size,
                          h.old_sum, h.tail_sum, h.new_sum}) {
    Put(out, v);
  }
  Put(out, ChecksumOf(out));
  return out;
}

bool Decode(std::string_view in, Header& h) {
  if (in.size() != kHeaderSize || in.substr(0, sizeof kMagic) != std::string_view(kMagic, 16) ||
      Get(in, kHeaderSize - 8) != ChecksumOf(in.substr(0, kHeaderSize - 8))) {
    return false;
  }
  std::uint64_t* fields[] = {&h.id.device, &h.id.inode, &h.id.birth, &h.old_size, &h.kept,
                             &h.new_size,  &h.old_sum,  &h.tail_sum, &h.new_sum};
  for (size_t i = 0; i < std::size(fields); ++i) *fields[i] = Get(in, sizeof kMagic + 8 * i);
  return h.kept == std::min(h.old_size, h.new_size);
}

std::uint64_t TotalSize(std::span<const std::string_view> parts) {
  std::uint64_t size = 0;
  for (std::string_view part : parts) size += part.size();
  return size;
}

int WriteParts(RandomAccess& file, std::span<const std::string_view> parts, std::uint64_t at) {
  for (std::string_view part : parts) {
    if (int err = file.WriteAt(at, part)) return err;
    at += part.size();
  }
  return 0;
}

// The checksum of the file's bytes from `from` to `to`, a piece at a time.
int SumOf(RandomAccess& file, std::uint64_t from, std::uint64_t to, std::uint64_t& sum) {
  Checksum64 checksum;
  std::string piece(
      static_cast<size_t>(std::min<std::uint64_t>(to > from ? to - from : 0, 1 << 16)), '\0');
  for (std::uint64_t at = from; at < to;) {
    const auto n = static_cast<size_t>(std::min<std::uint64_t>(piece.size(), to - at));
    if (int err = file.ReadAt(at, piece.data(), n)) return err;
    checksum.Add(std::string_view(piece.data(), n));
    at += n;
  }
  sum = checksum.value();
  return 0;
}

// Writes `parts` over the list from its start, cuts it to their size and flushes it:
// a reader meanwhile finds old and new bytes, never an empty file.
int Overwrite(RandomAccess& list, std::span<const std::string_view> parts, std::uint64_t old_size) {
  const std::uint64_t size = TotalSize(parts);
  if (int err = WriteParts(list, parts, 0)) return err;
  if (size < old_size) {
    if (int err = list.Truncate(size)) return err;
  }
  return list.Flush();
}

// Reads the whole journal: false where it is not whole.
bool ReadWhole(RandomAccess& journal, Header& header, std::string& body) {
  std::uint64_t size = 0;
  std::string head(kHeaderSize, '\0');
  if (journal.Size(size) != 0 || size < kHeaderSize ||
      journal.ReadAt(0, head.data(), head.size()) != 0 || !Decode(head, header) ||
      size != kHeaderSize + header.kept + header.new_size) {
    return false;
  }
  body.resize(static_cast<size_t>(header.kept + header.new_size));
  if (journal.ReadAt(kHeaderSize, body.data(), body.size()) != 0) return false;
  const std::string_view view(body);
  return ChecksumOf(view.substr(0, static_cast<size_t>(header.kept))) == header.old_sum &&
         ChecksumOf(view.substr(static_cast<size_t>(header.kept))) == header.new_sum;
}

// Whether the list (its first bytes `now`, its size `size`) is what a torn S3 of
// this save leaves, other than the old or the new content whole: the new content up
// to a point, the old after it, over the whole file.
int TornBySave(RandomAccess& list, const Header& h, std::string_view old, std::string_view fresh,
               std::string_view now, std::uint64_t size, bool& torn) {
  torn = false;
  // How far the list holds the new content, and from where on it holds the old.
  size_t same_as_new = 0;
  while (same_as_new < now.size() && now[same_as_new] == fresh[same_as_new]) ++same_as_new;
  if (size == h.new_size && same_as_new == fresh.size()) return 0;  // the new list
  if (size > h.old_size) {
    // Grown past the old end: only by the new content.
    torn = size <= h.new_size && same_as_new == size;
    return 0;
  }
  if (size != h.old_size) return 0;  // only S3's cut changes the size when it shrinks
  size_t old_from = std::min(now.size(), old.size());
  while (old_from > 0 && now[old_from - 1] == old[old_from - 1]) --old_from;
  // Old throughout: the save never touched the list.
  if (old_from == 0 || old_from > same_as_new) return 0;
  if (h.new_size < size) {
    std::uint64_t tail = 0;
    if (int err = SumOf(list, h.new_size, size, tail)) return err;
    if (tail != h.tail_sum) return 0;
  }
  torn = true;
  return 0;
}

}  // namespace

bool IsWhole(RandomAccess& journal) {
  Header header;
  std::string body;
  return ReadWhole(journal, header, body);
}

Recovered Recover(RandomAccess& journal, RandomAccess* list, const Identity& id) {
  std::uint64_t journal_size = 0;
  if (journal.Size(journal_size) != 0 || journal_size == 0) return Recovered::kNone;
  Header h;
  std::string body;
  const bool whole = ReadWhole(journal, h, body);
  if (whole && h.id.device == id.device && h.id.inode == id.inode && h.id.birth == id.birth) {
    if (list == nullptr) return Recovered::kKept;
    const std::string_view old = std::string_view(body).substr(0, static_cast<size_t>(h.kept));
    const std::string_view fresh = std::string_view(body).substr(static_cast<size_t>(h.kept));
    std::uint64_t size = 0;
    if (list->Size(size) != 0) return Recovered::kKept;
    std::string now(static_cast<size_t>(std::min(size, h.new_size)), '\0');
    bool torn = false;
    if (list->ReadAt(0, now.data(), now.size()) != 0 ||
        TornBySave(*list, h, old, fresh, now, size, torn) != 0) {
      return Recovered::kKept;
    }
    if (torn) {
      if (Overwrite(*list, std::span(&fresh, 1), size) != 0) return Recovered::kKept;
      journal.Truncate(0);
      return Recovered::kFinished;
    }
  }
  journal.Truncate(0);
  return Recovered::kDropped;
}

int RewriteInPlace(RandomAccess& list, std::uint64_t old_size, RandomAccess* journal,
                   const Identity& id, std::span<const std::string_view> parts) {
  // S1
  const std::uint64_t size = TotalSize(parts);
  std::string old(static_cast<size_t>(std::min(size, old_size)), '\0');
  if (int err = list.ReadAt(0, old.data(), old.size())) return err;
  // S2
  if (journal != nullptr) {
    Header h;
    h.id = id;
    h.old_size = old_size;
    h.kept = old.size();
    h.new_size = size;
    h.old_sum = ChecksumOf(old);
    h.new_sum = ChecksumOf(parts);
    // The record goes first, so that the journal's flush takes it to the disk too
    // and the list's own flush at S3 has only its content to write; a record that
    // leads to a journal cut short is dropped with it at S0. The body next and the
    // header last: a journal cut short anywhere is never whole.
    list.RecordJournal(true);
    const bool written = SumOf(list, size, old_size, h.tail_sum) == 0 &&
                         journal->Truncate(0) == 0 && journal->WriteAt(kHeaderSize, old) == 0 &&
                         WriteParts(*journal, parts, kHeaderSize + old.size()) == 0 &&
                         journal->WriteAt(0, Encode(h)) == 0 && journal->Flush() == 0;
    if (!written) {
      journal->Truncate(0);
      list.RecordJournal(false);
      journal = nullptr;
    }
  }
  // S3
  if (int err = Overwrite(list, parts, old_size)) {
    if (list.WriteAt(0, old) == 0 && list.Truncate(old_size) == 0 && list.Flush() == 0 &&
        journal != nullptr && journal->Truncate(0) == 0) {
      list.RecordJournal(false);
    }
    return err;
  }
  // S4
  if (journal != nullptr && journal->Truncate(0) == 0) list.RecordJournal(false);
  return 0;
}

}  // namespace flashtool::journal
