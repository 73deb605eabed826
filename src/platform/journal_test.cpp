#include "platform/journal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace flashtool::journal {
namespace {

// A run killed at some point: nothing after it happens.
struct Killed {};

// A file in memory; `budget` bytes may still be written before the run is killed
// (negative: no limit).
class MemoryFile : public RandomAccess {
 public:
  explicit MemoryFile(std::string initial = {}, long* budget = nullptr)
      : content(std::move(initial)), budget_(budget) {}
  int Size(std::uint64_t& size) override {
    size = content.size();
    return 0;
  }
  int ReadAt(std::uint64_t offset, char* into, size_t n) override {
    if (offset + n > content.size()) return 5;
    std::copy_n(content.data() + static_cast<size_t>(offset), n, into);
    return 0;
  }
  int WriteAt(std::uint64_t offset, std::string_view data) override {
    auto at = static_cast<size_t>(offset);
    for (char c : data) {
      if (budget_ != nullptr && *budget_ >= 0 && (*budget_)-- == 0) throw Killed();
      if (at >= content.size()) content.resize(at + 1);
      content[at++] = c;
    }
    return 0;
  }
  int Truncate(std::uint64_t size) override {
    if (budget_ != nullptr && *budget_ == 0 && size < content.size()) throw Killed();
    content.resize(static_cast<size_t>(size));
    return 0;
  }
  int Flush() override { return 0; }

  std::string content;

 private:
  long* budget_;
};

constexpr Identity kList{1, 2, 3};

// The journal of a save of `old_content` to `new_content` killed once its journal
// was whole, before the list was touched.
MemoryFile JournalOf(const std::string& old_content, const std::string& new_content) {
  MemoryFile journal;
  const std::string_view fresh(new_content);
  // The list's first byte written ends the run.
  struct KillAtList : MemoryFile {
    using MemoryFile::MemoryFile;
    int WriteAt(std::uint64_t, std::string_view) override { throw Killed(); }
  } killed_list(old_content);
  EXPECT_THROW(
      RewriteInPlace(killed_list, old_content.size(), &journal, kList, std::span(&fresh, 1)),
      Killed);
  return journal;
}

// A journal is applied only over what its own save can leave: the new content up to
// a point and the old after it, over the whole file. The old or the new list, any
// other content and another file with the same number stay as they are; the journal
// is emptied either way.
TEST(JournalTest, FinishesOnlyWhatItsSaveLeft) {
  const struct {
    const char* name;
    std::string old_content, new_content, found, after;
    bool other_file;
  } kCases[] = {
      {"torn", "old list content 0123456789", "NEW LIST", "NEW list content 0123456789", "NEW LIST",
       false},
      {"written, not cut", "old list content 0123456789", "NEW LIST", "NEW LIST content 0123456789",
       "NEW LIST", false},
      {"grown, torn", "short", "a much longer list", "a much lon", "a much longer list", false},
      {"grown, not yet past the old end", "short", "a much longer list", "a ort",
       "a much longer list", false},
      {"untouched", "old list content", "NEW LIST", "old list content", "old list content", false},
      {"complete", "old list content", "NEW LIST", "NEW LIST", "NEW LIST", false},
      {"hand edit", "old list content", "NEW LIST", "NEW edited by hand", "NEW edited by hand",
       false},
      {"restored backup", "old list content", "NEW LIST", "backup list cont", "backup list cont",
       false},
      {"another file", "old list content 0123456789", "NEW LIST", "NEW list content 0123456789",
       "NEW list content 0123456789", true},
      // A save that shrinks the list, killed, then a change in place past the new
      // content's end (a hand edit, a run through another name).
      {"torn, changed after", "old list content 0123456789", "NEW LIST",
       "NEW list content 0123456XYZ", "NEW list content 0123456XYZ", false},
      {"written, changed after", "old list content 0123456789", "NEW LIST",
       "NEW LIST content 0123456XYZ", "NEW LIST content 0123456XYZ", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    MemoryFile journal = JournalOf(c.old_content, c.new_content);
    ASSERT_TRUE(IsWhole(journal));
    MemoryFile list(c.found);
    Identity id = kList;
    if (c.other_file) id.birth ^= 1;
    Recover(journal, &list, id);
    EXPECT_EQ(list.content, c.after);
    EXPECT_EQ(journal.content, "");
  }
}

// A save killed after any byte it writes, to the journal or to the list, growing,
// shrinking or keeping the list's size: the next run's recovery leaves the old list
// or the new one, and an empty journal.
TEST(JournalTest, KilledAnywhereLeavesOldOrNew) {
  const struct {
    std::string old_content, new_content;
  } kSaves[] = {
      {"&a=1&b=2&c=3&d=4", "&a=1&b=9"},
      {"&a=1", "&a=1&b=2&c=3"},
      {"&a=1&b=2", "&a=5&b=6"},
      {"", "&a=1"},
  };
  for (const auto& save : kSaves) {
    const std::string_view fresh(save.new_content);
    bool finished = false;
    for (long at = 0; !finished; ++at) {
      SCOPED_TRACE(save.new_content + " killed after byte " + std::to_string(at));
      long budget = at;
      MemoryFile list(save.old_content, &budget);
      MemoryFile journal(std::string(), &budget);
      try {
        EXPECT_EQ(
            RewriteInPlace(list, save.old_content.size(), &journal, kList, std::span(&fresh, 1)),
            0);
        finished = true;
      } catch (const Killed&) {
      }
      budget = -1;
      const Recovered recovered = Recover(journal, &list, kList);
      EXPECT_TRUE(list.content == save.old_content || list.content == save.new_content)
          << list.content;
      EXPECT_EQ(journal.content, "");
      if (finished) {
        EXPECT_EQ(recovered, Recovered::kNone);
      }
    }
  }
}

// A run that may not read the list keeps a whole journal for one that may.
TEST(JournalTest, KeptWhereTheListCannotBeRead) {
  MemoryFile journal = JournalOf("old list content", "NEW LIST");
  EXPECT_EQ(Recover(journal, nullptr, kList), Recovered::kKept);
  EXPECT_TRUE(IsWhole(journal));
}

}  // namespace
}  // namespace flashtool::journal
