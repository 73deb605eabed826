// The save journal and its recovery, written once for every platform above a few
// file primitives that each backend implements (read and write at an offset, size,
// cut, flush). It includes no OS header. The steps, as states with what a kill
// leaves at each, are written down at the top of journal.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace flashtool::journal {

/// A file open for reading and writing, as the journal needs it. Every call returns
/// 0 or the platform's own error number.
class RandomAccess {
 public:
  virtual ~RandomAccess() = default;
  virtual int Size(std::uint64_t& size) = 0;
  /// Reads exactly `n` bytes at `offset`; an error (any nonzero) where the file has
  /// fewer.
  virtual int ReadAt(std::uint64_t offset, char* into, size_t n) = 0;
  virtual int WriteAt(std::uint64_t offset, std::string_view data) = 0;
  virtual int Truncate(std::uint64_t size) = 0;
  /// The file's content on the disk.
  virtual int Flush() = 0;
  /// Records on the list itself, where the platform can, where its journal is,
  /// just before that journal is written (true: S2), or that it has none any more
  /// (false: S4): a run that reaches the list through another name, or after it
  /// was moved, finds the journal so, and drops a record that leads to a journal
  /// cut short. Best effort: where nothing can be recorded, only runs that look
  /// where the journal is find it.
  virtual void RecordJournal(bool /*exists*/) {}
};

/// Which file a journal belongs to: its device (volume), its file number and a
/// value telling a later file that got the same number (birth time, generation; 0
/// where the file system keeps none).
struct Identity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t birth = 0;
};

/// What recovery did with a journal.
enum class Recovered {
  kNone,      // no journal (the usual case)
  kDropped,   // a journal cut short, of another file, or over a later change: emptied
  kFinished,  // the list was left torn by its save: the new content written whole
  kKept,      // the list could not be read or written: kept for a run that can
};

/// Recovery (step S0 of journal.cpp): finishes or drops the journal `journal` that
/// a killed save of the list `list` (identity `id`) left. Needs the list's lock.
/// `list` null: the run may not read the list, and the journal is kept.
Recovered Recover(RandomAccess& journal, RandomAccess* list, const Identity& id);

/// Rewrites `list` (`old_size` bytes) with the concatenation of `parts`, behind the
/// journal `journal` where there is one (steps S1-S4 of journal.cpp). On an error
/// the old content is written back where it can be, and the error returned. A list
/// of any size costs no more memory than its new content.
int RewriteInPlace(RandomAccess& list, std::uint64_t old_size, RandomAccess* journal,
                   const Identity& id, std::span<const std::string_view> parts);

/// Whether `journal` holds a whole journal (any file's).
bool IsWhole(RandomAccess& journal);

}  // namespace flashtool::journal
