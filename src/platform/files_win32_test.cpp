#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "base/checksum.h"
#include "base/errors.h"
#include "platform/files.h"
#include "platform/files_win32_internal.h"
#include "platform/win32_text.h"
#include "testing/error_code.h"
#include "testing/scratch_folder.h"

namespace flashtool {
namespace {

// Each test works in a folder of its own under the user's temporary folder, which
// the tests fill with names and depths that need the wide functions to remove.
class DiskFileSystemTest : public ::testing::Test {
 protected:
  void TearDown() override { RemoveTree(dir_); }

  std::string Path(const std::string& name) const { return dir_ + "\\" + name; }

  // Every name in the folder, hidden ones included (the lock and the temporary
  // file are hidden).
  std::vector<std::string> Entries() const { return List(dir_); }

  static std::vector<std::string> List(const std::string& dir) {
    std::vector<std::string> names;
    WIN32_FIND_DATAA found;
    const HANDLE search = FindFirstFileA((dir + "\\*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return names;
    do {
      const std::string name = found.cFileName;
      if (name != "." && name != "..") names.push_back(name);
    } while (FindNextFileA(search, &found));
    FindClose(search);
    std::sort(names.begin(), names.end());
    return names;
  }

  // Removes `path` and everything in it, whatever the names and however deep
  // (tests make both): through the wide functions, in the \\?\ form of the path.
  static void RemoveTree(const std::string& path) {
    RemoveWideTree(L"\\\\?\\" + Widen(CP_UTF8, path));
  }
  static void RemoveWideTree(const std::wstring& path) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return;
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
      WIN32_FIND_DATAW found;
      // A link to a folder goes itself; what it leads to stays.
      const HANDLE search = (attributes & FILE_ATTRIBUTE_REPARSE_POINT)
                                ? INVALID_HANDLE_VALUE
                                : FindFirstFileW((path + L"\\*").c_str(), &found);
      if (search != INVALID_HANDLE_VALUE) {
        do {
          const std::wstring name = found.cFileName;
          if (name != L"." && name != L"..") RemoveWideTree(path + L"\\" + name);
        } while (FindNextFileW(search, &found));
        FindClose(search);
      }
      RemoveDirectoryW(path.c_str());
    } else {
      SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
      DeleteFileW(path.c_str());
    }
  }

  static void Write(const std::string& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
  }

  ScratchFolder scratch_;
  const std::string dir_ = scratch_.Dir();
  FileSystem& fs_ = DiskFileSystem();
};

// The marks the user gave the list stay.
TEST_F(DiskFileSystemTest, ASaveKeepsTheHiddenAndSystemMarks) {
  const std::string path = Path("list.txt");
  Write(path, "old");
  constexpr DWORD kMarks = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;
  ASSERT_TRUE(SetFileAttributesA(path.c_str(), kMarks));
  fs_.SaveFile(path, "new");
  const DWORD attributes = GetFileAttributesA(path.c_str());
  EXPECT_EQ(attributes & kMarks, kMarks) << attributes;
  EXPECT_EQ(fs_.ReadFile(path), "new");
}

TEST_F(DiskFileSystemTest, ReplaceRefusesAReadOnlyFileAndLeavesIt) {
  const std::string path = Path("list.txt");
  Write(path, "old");
  ASSERT_TRUE(SetFileAttributesA(path.c_str(), FILE_ATTRIBUTE_READONLY));
  EXPECT_EQ(ErrorCodeOf([&] { fs_.SaveFile(path, "new"); }), kErrorAccessDenied);
  EXPECT_EQ(fs_.ReadFile(path), "old");
  EXPECT_EQ(GetFileAttributesA(path.c_str()) & FILE_ATTRIBUTE_READONLY,
            DWORD{FILE_ATTRIBUTE_READONLY});
  EXPECT_EQ(Entries(), std::vector<std::string>{"list.txt"});
}

// ---- names outside the ANSI code page, waits, refusals, access rules ----------

// Every name in `dir` as UTF-8, read through the wide functions.
std::vector<std::string> WideEntries(const std::string& dir) {
  std::vector<std::string> names;
  WIN32_FIND_DATAW found;
  const HANDLE search = FindFirstFileW(Widen(CP_UTF8, dir + "\\*").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return names;
  do {
    const std::string name = Narrow(CP_UTF8, found.cFileName);
    if (name != "." && name != "..") names.push_back(name);
  } while (FindNextFileW(search, &found));
  FindClose(search);
  std::sort(names.begin(), names.end());
  return names;
}

// Keeps `path` open as another program would until it goes, or, made with
// kUntilWaitedFor, until this run is seen waiting for it (a short hold). Counts the
// waits for it that this run starts.
class Holder {
 public:
  enum Until { kUntilItGoes, kUntilWaitedFor };
  Holder(const std::string& path, DWORD access, DWORD share, Until until = kUntilItGoes)
      : file_(CreateFileW(Widen(CP_UTF8, path).c_str(), access, share, nullptr, OPEN_EXISTING, 0,
                          nullptr)),
        until_(until) {
    EXPECT_NE(file_, INVALID_HANDLE_VALUE) << GetLastError();
    current_ = this;
    win32::wait_seen_for_tests = [] {
      ++current_->waits_;
      if (current_->until_ == kUntilWaitedFor) current_->Release();
    };
  }
  Holder(const Holder&) = delete;
  Holder& operator=(const Holder&) = delete;
  ~Holder() {
    win32::wait_seen_for_tests = nullptr;
    current_ = nullptr;
    Release();
  }

  bool waited_for() const { return waits_ > 0; }

 private:
  void Release() {
    if (file_ != INVALID_HANDLE_VALUE) CloseHandle(file_);
    file_ = INVALID_HANDLE_VALUE;
  }

  static inline Holder* current_ = nullptr;
  HANDLE file_;
  Until until_;
  int waits_ = 0;
};

using Clock = std::chrono::steady_clock;

// How long a wait for the lock takes that runs out, in this run: the baseline that
// "at once" is judged against, so that a busy machine slows both alike.
Clock::duration AWaitThatRunsOut() {
  static const Clock::duration measured = [] {
    ScratchFolder scratch;
    const std::string path = scratch.Dir() + "\\held.txt";
    std::ofstream(path, std::ios::binary) << "held";
    auto held = DiskFileSystem().Lock(path);
    const auto start = Clock::now();
    EXPECT_EQ(ErrorCodeOf([&] { DiskFileSystem().Lock(path); }), kErrorSharingViolation);
    const auto waited = Clock::now() - start;
    held.reset();
    DeleteFileW(Widen(CP_UTF8, path).c_str());
    return waited;
  }();
  return measured;
}

// That `action` ran at once: in well under the time of a wait that runs out.
void ExpectAtOnce(const std::function<void()>& action) {
  const Clock::duration at_once = AWaitThatRunsOut() / 2;
  const auto start = Clock::now();
  action();
  EXPECT_LT(Clock::now() - start, at_once);
}

// UTF-8 names that the ANSI code page of a German or English system cannot hold.
const std::string kLukasz = "\xc5\x81ukasz";
const std::string kNihon = "\xe6\x97\xa5\xe6\x9c\xac";
const std::string kLodz =
    "\xc5\x81\xc3\xb3"
    "d\xc5\xba.txt";

TEST_F(DiskFileSystemTest, NamesOutsideTheAnsiCodePageWorkInFoldersAndFiles) {
  for (const std::string& folder : {kLukasz, kNihon}) {
    SCOPED_TRACE(folder);
    ASSERT_TRUE(CreateDirectoryW(Widen(CP_UTF8, Path(folder)).c_str(), nullptr));
    const std::string path = Path(folder) + "\\" + kLodz;
    EXPECT_FALSE(fs_.FileExists(path));
    {
      auto lock = fs_.Lock(path);
      fs_.SaveFile(path, "first");
      fs_.SaveFile(path, "second");
    }
    EXPECT_TRUE(fs_.FileExists(path));
    EXPECT_EQ(fs_.ReadFile(path), "second");
    EXPECT_EQ(WideEntries(Path(folder)), std::vector<std::string>{kLodz});
  }
}

// Beyond MAX_PATH the usual form of a path fails, which must not make a file
// there look missing.
TEST_F(DiskFileSystemTest, PathsBeyondMaxPathWork) {
  std::string folder = dir_;
  for (char c : {'a', 'b', 'c'}) {
    folder += "\\" + std::string(90, c);
    ASSERT_TRUE(CreateDirectoryW(Widen(CP_UTF8, "\\\\?\\" + folder).c_str(), nullptr))
        << GetLastError();
  }
  const std::string path = folder + "\\list.txt";
  ASSERT_GT(path.size(), size_t{MAX_PATH});
  EXPECT_FALSE(fs_.FileExists(path));
  {
    auto lock = fs_.Lock(path);
    fs_.SaveFile(path, "old");
    fs_.SaveFile(path, "new");
  }
  EXPECT_TRUE(fs_.FileExists(path));
  EXPECT_EQ(fs_.ReadFile(path), "new");
  EXPECT_EQ(WideEntries("\\\\?\\" + folder), std::vector<std::string>{"list.txt"});
}

// A list's own name may be as long as a name can be (255): the lock and temporary
// files beside a new list shorten theirs to fit, the same way for every spelling of
// the name in other capitals, and the path takes its \\?\ form past MAX_PATH. Under
// wine a name is counted in UTF-8 bytes, so two-byte letters reach the limit too.
TEST_F(DiskFileSystemTest, TheLongestNamesAreSaved) {
  std::string polish;
  for (int i = 0; i < 125; ++i) polish += "\xc5\x82";
  const std::string names[] = {std::string(236, 'a') + ".txt", std::string(240, 'b') + ".txt",
                               std::string(246, 'c') + ".txt", std::string(251, 'd') + ".txt",
                               polish + ".txt"};
  for (const std::string& name : names) {
    SCOPED_TRACE(name.size());
    const std::string path = Path(name);
    ASSERT_GT(path.size(), size_t{MAX_PATH});
    {
      auto lock = fs_.Lock(path);
      std::wstring other = win32::Wide(path);
      CharUpperW(other.data() + other.size() - Widen(CP_UTF8, name).size());
      EXPECT_NE(GetFileAttributesW(win32::LockName(other).c_str()), INVALID_FILE_ATTRIBUTES)
          << "another spelling finds the lock file";
      fs_.SaveFile(path, "first");
    }
    {
      auto lock = fs_.Lock(path);
      fs_.SaveFile(path, "second");
    }
    EXPECT_EQ(fs_.ReadFile(path), "second");
    EXPECT_EQ(WideEntries(dir_), std::vector<std::string>{name});
    ASSERT_TRUE(DeleteFileW(win32::Wide(path).c_str())) << GetLastError();
  }
}

// The shell passes paths relative to the working directory, which is shown as
// UTF-8.
TEST_F(DiskFileSystemTest, RelativePathsAndTheWorkingDirectoryAreUtf8) {
  const std::string folder = Path(kNihon);
  ASSERT_TRUE(CreateDirectoryW(Widen(CP_UTF8, folder).c_str(), nullptr));
  wchar_t before[MAX_PATH];
  ASSERT_GT(GetCurrentDirectoryW(MAX_PATH, before), 0u);
  ASSERT_TRUE(SetCurrentDirectoryW(Widen(CP_UTF8, folder).c_str()));
  const std::string work_dir = CurrentWorkDir();
  fs_.SaveFile("hs.txt", "x");
  const bool exists = fs_.FileExists("hs.txt");
  SetCurrentDirectoryW(before);
  EXPECT_EQ(work_dir, folder + "\\");
  EXPECT_TRUE(exists);
  EXPECT_EQ(WideEntries(folder), std::vector<std::string>{"hs.txt"});
}

// Only "not there" is "missing" (the contract test has those); a name the system
// cannot look up is an error, so that no command starts a fresh list over one it
// could not see.
TEST_F(DiskFileSystemTest, ExistenceChecksTellMissingFromFailed) {
  EXPECT_EQ(ErrorCodeOf([&] { fs_.FileExists(Path("a*b")); }), 123);
  EXPECT_EQ(ErrorCodeOf([&] { fs_.FileExists(Path("a?b")); }), 123);
}

// Another program holding the list in any way that excludes ours is waited for,
// on reading and on replacing; a short hold costs no error, a long one error 32
// after the wait, and the list stays as it was.
TEST_F(DiskFileSystemTest, FilesInUseAreWaitedForHoweverTheyAreHeld) {
  const struct {
    const char* name;
    DWORD access, share;
  } holders[] = {
      {"a reader", GENERIC_READ, FILE_SHARE_READ},
      {"a writer", GENERIC_WRITE, 0},
      {"a writer letting others read", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE},
      {"a holder with delete access", DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE},
  };
  const std::string path = Path("list.txt");
  for (const auto& holder : holders) {
    SCOPED_TRACE(holder.name);
    Write(path, "old");
    {
      Holder held(path, holder.access, holder.share, Holder::kUntilWaitedFor);
      fs_.SaveFile(path, fs_.ReadFile(path) + "+short");
      EXPECT_TRUE(held.waited_for());
    }
    EXPECT_EQ(fs_.ReadFile(path), "old+short");
    {
      // Still held when the run gives up: the wait ends by itself.
      Holder held(path, holder.access, holder.share);
      const auto start = Clock::now();
      EXPECT_EQ(ErrorCodeOf([&] { fs_.SaveFile(path, fs_.ReadFile(path) + "+long"); }),
                kErrorSharingViolation);
      EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(kLockWaitMs - 100));
    }
    EXPECT_EQ(fs_.ReadFile(path), "old+short");
    EXPECT_EQ(Entries(), std::vector<std::string>{"list.txt"});
  }
}

// A refusal does not pass by waiting: it is reported at once, as what it is.
TEST_F(DiskFileSystemTest, RefusalsAreReportedAtOnce) {
  ASSERT_TRUE(CreateDirectoryA(Path("sub").c_str(), nullptr));
  const std::string path = Path("list.txt");
  Write(path, "old");
  const struct {
    const char* name;
    std::function<void()> action;
  } cases[] = {
      {"reading a folder", [&] { fs_.ReadFile(Path("sub")); }},
      {"replacing a folder", [&] { fs_.SaveFile(Path("sub"), "x"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectAtOnce([&] { EXPECT_EQ(ErrorCodeOf(c.action), kErrorAccessDenied); });
  }
  EXPECT_EQ(fs_.ReadFile(path), "old");
}

// An existing list is rewritten in place: it stays the same file, so its other
// names see the new content, and a reader that lets others write does not hold
// the save up.
TEST_F(DiskFileSystemTest, ASaveRewritesTheListInPlace) {
  const std::string path = Path("list.txt");
  Write(path, "old content, longer than the new");
  ASSERT_TRUE(CreateHardLinkA(Path("other name.txt").c_str(), path.c_str(), nullptr));
  {
    Holder held(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
    fs_.SaveFile(path, "new");
    EXPECT_FALSE(held.waited_for());
  }
  EXPECT_EQ(fs_.ReadFile(path), "new");
  EXPECT_EQ(fs_.ReadFile(Path("other name.txt")), "new");
  EXPECT_EQ(Entries(), (std::vector<std::string>{"list.txt", "other name.txt"}));
}

// The lock on an existing list keeps other writers out, but no reader, not even
// one that excludes writers.
TEST_F(DiskFileSystemTest, TheLockOnAListKeepsOutWritersOnly) {
  const std::string path = Path("list.txt");
  Write(path, "old");
  ASSERT_TRUE(CreateHardLinkA(Path("second name.txt").c_str(), path.c_str(), nullptr));
  auto held = fs_.Lock(path);
  // The lock is the file's: every name of it, its short name included, waits.
  std::vector<std::string> names = {path, Path("second name.txt")};
  WIN32_FIND_DATAA found;
  const HANDLE search = FindFirstFileA(path.c_str(), &found);
  ASSERT_NE(search, INVALID_HANDLE_VALUE);
  FindClose(search);
  if (found.cAlternateFileName[0] != '\0') names.push_back(Path(found.cAlternateFileName));
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    const auto start = Clock::now();
    EXPECT_EQ(ErrorCodeOf([&] { fs_.Lock(name); }), kErrorSharingViolation);
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(kLockWaitMs - 100));
  }
  ASSERT_TRUE(DeleteFileA(Path("second name.txt").c_str()));
  const HANDLE reader = CreateFileW(Widen(CP_UTF8, path).c_str(), GENERIC_READ, FILE_SHARE_READ,
                                    nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_NE(reader, INVALID_HANDLE_VALUE) << GetLastError();
  char buffer[8];
  DWORD read = 0;
  EXPECT_TRUE(::ReadFile(reader, buffer, sizeof buffer, &read, nullptr));
  EXPECT_EQ(std::string(buffer, read), "old");
  CloseHandle(reader);
  EXPECT_EQ(fs_.ReadFile(path), "old");
  fs_.SaveFile(path, "new");
  held.reset();
  EXPECT_EQ(fs_.ReadFile(path), "new");
  EXPECT_EQ(Entries(), std::vector<std::string>{"list.txt"});
  // Who may not write a list (here: it is marked read-only) holds no lock on it.
  const std::string read_only = Path("read-only.txt");
  Write(read_only, "old");
  ASSERT_TRUE(SetFileAttributesA(read_only.c_str(), FILE_ATTRIBUTE_READONLY));
  auto first = fs_.Lock(read_only);
  ExpectAtOnce([&] { fs_.Lock(read_only); });
  EXPECT_EQ(fs_.ReadFile(read_only), "old");
}

// A run that created the list holds only the lock file beside it until it ends:
// that keeps other runs off the new list, while a file at the lock's name that
// no one holds (planted there) keeps no one off.
TEST_F(DiskFileSystemTest, TheLockFileCountsWhileItIsHeld) {
  const std::string path = Path("list.txt");
  auto creator = fs_.Lock(path);
  fs_.SaveFile(path, "fresh");
  auto start = Clock::now();
  EXPECT_EQ(ErrorCodeOf([&] { fs_.Lock(path); }), kErrorSharingViolation);
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(kLockWaitMs - 100));
  creator.reset();
  Write(path + ".flashtool-lock", "planted");
  ExpectAtOnce([&] { EXPECT_NE(fs_.Lock(path), nullptr); });
}

// The identity (volume, file index) of the file at `path`.
win32::FileId IdOfFile(const std::string& path) {
  const HANDLE file = CreateFileW(Widen(CP_UTF8, path).c_str(), FILE_READ_ATTRIBUTES,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, 0, nullptr);
  win32::FileId id;
  EXPECT_TRUE(win32::IdOf(file, id)) << path;
  CloseHandle(file);
  return id;
}

// The journal of the list at `path`: named by the file, beside it.
std::string JournalOf(const std::string& path) {
  return Narrow(CP_UTF8, win32::JournalName(Widen(CP_UTF8, path), IdOfFile(path)));
}

// What lies at the journal's name without being a whole record of a save (a save
// killed while writing it, or anything else) is no reason to touch the list: the
// next lock removes it, and the list stays as it is.
TEST_F(DiskFileSystemTest, AJournalCutShortIsRemovedAndTheListKept) {
  const std::string path = Path("list.txt");
  Write(path, "the list");
  const std::string journal = JournalOf(path);
  for (const std::string& leftover :
       std::vector<std::string>{"", "old cont", std::string(40, 'x'), std::string(200, '\0')}) {
    SCOPED_TRACE(leftover.size());
    Write(journal, leftover);
    ASSERT_TRUE(SetFileAttributesA(journal.c_str(), FILE_ATTRIBUTE_HIDDEN));
    fs_.Lock(path);
    EXPECT_EQ(fs_.ReadFile(path), "the list");
    EXPECT_EQ(Entries(), std::vector<std::string>{"list.txt"});
  }
}

// Whatever stands at the name of a helper file without being one of this run's kind
// (a folder, a file marked read-only, a link) holds no save up and is left alone.
TEST_F(DiskFileSystemTest, ThingsAtTheHelperNamesHoldNothingUp) {
  const std::string path = Path("list.txt");
  ASSERT_TRUE(CreateDirectoryA((path + ".flashtool-tmp").c_str(), nullptr));
  ASSERT_TRUE(CreateDirectoryA((path + ".flashtool-lock").c_str(), nullptr));
  Write(Path("other.txt.flashtool-lock"), "planted");
  ASSERT_TRUE(SetFileAttributesA(Path("other.txt.flashtool-lock").c_str(),
                                 FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN));
  for (const std::string& list : {path, Path("other.txt")}) {
    SCOPED_TRACE(list);
    std::unique_ptr<FileLock> lock;
    ExpectAtOnce([&] { lock = fs_.Lock(list); });
    fs_.SaveFile(list, "new");
    lock.reset();
    EXPECT_EQ(fs_.ReadFile(list), "new");
    // An existing list's journal has its place taken too.
    ASSERT_TRUE(CreateDirectoryA(JournalOf(list).c_str(), nullptr));
    fs_.SaveFile(list, "newer");
    EXPECT_EQ(fs_.ReadFile(list), "newer");
  }
  EXPECT_EQ(Entries().size(), 7u);
}

// Another run makes the new list while this one writes it, by another spelling of its
// name whose lock file did not keep the runs apart (two made at once under wine): the
// save writes nothing, leaves nothing and says so (FileAppeared), so that the command
// starts over on that list; never error 183.
TEST_F(DiskFileSystemTest, ANewListMadeMeanwhileUnderAnotherSpellingIsKept) {
  static std::string other;
  other = Path("LIST.TXT");
  win32::save_step_for_tests = [](const char* reached) {
    if (std::string_view(reached) == "new list written") {
      std::ofstream(other, std::ios::binary) << "the other run's";
    }
  };
  const std::string path = Path("list.txt");
  EXPECT_THROW(
      {
        auto lock = fs_.Lock(path);
        fs_.SaveFile(path, "mine");
      },
      FileAppeared);
  win32::save_step_for_tests = nullptr;
  EXPECT_EQ(fs_.ReadFile(path), "the other run's");
  EXPECT_EQ(Entries(), std::vector<std::string>{"LIST.TXT"});
}

// A temporary file left by a run that was killed is ours whatever its marks;
// the next save replaces it with a new file and leaves nothing behind.
TEST_F(DiskFileSystemTest, StaleTemporaryFilesOfAnyKindAreNoObstacle) {
  const std::string path = Path("list.txt");
  const std::string temp = path + ".flashtool-tmp";
  for (DWORD attributes :
       {DWORD{FILE_ATTRIBUTE_NORMAL}, DWORD{FILE_ATTRIBUTE_READONLY},
        DWORD{FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM},
        DWORD{FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM}}) {
    SCOPED_TRACE(attributes);
    Write(path, "old");
    Write(temp, "stale content that is longer than the new");
    ASSERT_TRUE(SetFileAttributesA(temp.c_str(), attributes));
    fs_.SaveFile(path, "new");
    EXPECT_EQ(fs_.ReadFile(path), "new");
    EXPECT_EQ(GetFileAttributesA(path.c_str()) & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_SYSTEM),
              0u);
    EXPECT_EQ(Entries(), std::vector<std::string>{"list.txt"});
  }
}

// A failed save removes its temporary file, however it failed.
TEST_F(DiskFileSystemTest, AFailedSaveLeavesNothingBehind) {
  const std::string path = Path("list.txt");
  Write(path, "old");
  Holder held(path, GENERIC_READ, FILE_SHARE_READ);
  EXPECT_EQ(ErrorCodeOf([&] { fs_.SaveFile(path, "new"); }), kErrorSharingViolation);
  EXPECT_EQ(Entries(), std::vector<std::string>{"list.txt"});
}

// The access rules of the list, as the system reports them.
std::string AccessRules(const std::string& path) {
  std::vector<char> descriptor(4096);
  DWORD needed = 0;
  if (!GetFileSecurityW(Widen(CP_UTF8, path).c_str(), DACL_SECURITY_INFORMATION, descriptor.data(),
                        static_cast<DWORD>(descriptor.size()), &needed)) {
    return "error " + std::to_string(GetLastError());
  }
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  GetSecurityDescriptorControl(descriptor.data(), &control, &revision);
  BOOL present = FALSE, defaulted = FALSE;
  ACL* acl = nullptr;
  GetSecurityDescriptorDacl(descriptor.data(), &present, &acl, &defaulted);
  std::string rules = (control & SE_DACL_PROTECTED) ? "protected" : "inherits";
  if (!present || acl == nullptr) return rules + " no DACL";
  for (DWORD i = 0; i < acl->AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(acl, i, &ace)) continue;
    const auto* header = static_cast<ACE_HEADER*>(ace);
    const auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    const auto* sid = reinterpret_cast<const SID*>(&allowed->SidStart);
    rules += " " + std::to_string(header->AceType) + ":" + std::to_string(allowed->Mask) + ":" +
             std::to_string(sid->SubAuthority[sid->SubAuthorityCount - 1]);
  }
  return rules;
}

// A save gives no one access that the old list did not give, and takes none away:
// the replacement has the list's own access rules, not those of a new file.
TEST_F(DiskFileSystemTest, ASaveKeepsTheListsAccessRules) {
  const std::string path = Path("list.txt");
  Write(path, "old");
  const std::string new_file_rules = AccessRules(path);
  // Only the owner and the system: no one else may read the list.
  HANDLE token = nullptr;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
  char user_buffer[256];
  DWORD size = 0;
  ASSERT_TRUE(GetTokenInformation(token, TokenUser, user_buffer, sizeof user_buffer, &size));
  CloseHandle(token);
  SID* user = static_cast<SID*>(reinterpret_cast<TOKEN_USER*>(user_buffer)->User.Sid);
  SID_IDENTIFIER_AUTHORITY nt_authority = SECURITY_NT_AUTHORITY;
  PSID system = nullptr;
  ASSERT_TRUE(AllocateAndInitializeSid(&nt_authority, 1, SECURITY_LOCAL_SYSTEM_RID, 0, 0, 0, 0, 0,
                                       0, 0, &system));
  char acl_buffer[512];
  ACL* acl = reinterpret_cast<ACL*>(acl_buffer);
  ASSERT_TRUE(InitializeAcl(acl, sizeof acl_buffer, ACL_REVISION));
  ASSERT_TRUE(AddAccessAllowedAce(acl, ACL_REVISION, FILE_ALL_ACCESS, system));
  ASSERT_TRUE(AddAccessAllowedAce(acl, ACL_REVISION, FILE_ALL_ACCESS, user));
  SECURITY_DESCRIPTOR descriptor;
  ASSERT_TRUE(InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION));
  ASSERT_TRUE(SetSecurityDescriptorDacl(&descriptor, TRUE, acl, FALSE));
  ASSERT_TRUE(
      SetFileSecurityW(Widen(CP_UTF8, path).c_str(), DACL_SECURITY_INFORMATION, &descriptor));
  FreeSid(system);
  const std::string own_rules = AccessRules(path);
  ASSERT_NE(own_rules, new_file_rules) << "the test needs rules a new file would not get";
  fs_.SaveFile(path, "new");
  EXPECT_EQ(AccessRules(path), own_rules);
  EXPECT_EQ(fs_.ReadFile(path), "new");
}

// ---- a save killed at each of its steps -------------------------------------
//
// The child: this program run again with FLASHTOOL_KILL_AT naming a step of the save
// protocol (files_win32_save.cpp), or a number N: the Nth step told. It locks
// FLASHTOOL_KILL_LIST, saves FLASHTOOL_KILL_CONTENT to it, and ends at once on
// reaching the step, as a run killed there would, with exit code kKilled plus the
// step's place in kSteps.
std::string Environment(const char* name) {
  std::vector<wchar_t> value(32768);
  const DWORD n = GetEnvironmentVariableW(Widen(CP_UTF8, name).c_str(), value.data(),
                                          static_cast<DWORD>(value.size()));
  return Narrow(CP_UTF8, std::wstring(value.data(), n));
}

constexpr UINT kKilled = 100;
constexpr std::string_view kSteps[] = {"journal written",   "journal flushed",  "journal cut",
                                       "list half written", "list written",     "list cut",
                                       "list flushed",      "new list created", "new list written"};

TEST(SaveKilledChild, SavesUntilTheStep) {
  static const std::string step = Environment("FLASHTOOL_KILL_AT");
  if (step.empty()) GTEST_SKIP() << "only run by SaveKilled";
  static int countdown = std::isdigit(static_cast<unsigned char>(step[0])) ? std::stoi(step) : 0;
  win32::save_step_for_tests = [](const char* reached) {
    if (countdown > 0 ? --countdown == 0 : step == reached) {
      const auto at = std::find(std::begin(kSteps), std::end(kSteps), reached);
      TerminateProcess(GetCurrentProcess(), kKilled + static_cast<UINT>(at - std::begin(kSteps)));
    }
  };
  const std::string path = Environment("FLASHTOOL_KILL_LIST");
  std::ifstream in(Environment("FLASHTOOL_KILL_CONTENT"), std::ios::binary);
  const std::string content{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  auto lock = DiskFileSystem().Lock(path);
  DiskFileSystem().SaveFile(path, content);
}

class SaveKilled : public DiskFileSystemTest {
 protected:
  // Runs the child that saves `content` to `path` and ends at `step`; its exit code.
  // The content goes by a file outside the list's folder (it may pass what an
  // environment variable holds).
  DWORD KilledAt(const std::string& step, const std::string& path, const std::string& content) {
    const std::string content_file = content_folder_.Dir() + "\\content";
    Write(content_file, content);
    SetEnvironmentVariableW(L"FLASHTOOL_KILL_AT", Widen(CP_UTF8, step).c_str());
    SetEnvironmentVariableW(L"FLASHTOOL_KILL_LIST", Widen(CP_UTF8, path).c_str());
    SetEnvironmentVariableW(L"FLASHTOOL_KILL_CONTENT", Widen(CP_UTF8, content_file).c_str());
    wchar_t exe[MAX_PATH];
    GetModuleFileNameW(nullptr, exe, MAX_PATH);
    std::wstring command =
        L"\"" + std::wstring(exe) + L"\" --gtest_filter=SaveKilledChild.* --gtest_brief=1";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    DWORD code = 1000;
    if (CreateProcessW(exe, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                       &process)) {
      WaitForSingleObject(process.hProcess, INFINITE);
      GetExitCodeProcess(process.hProcess, &code);
      CloseHandle(process.hProcess);
      CloseHandle(process.hThread);
    }
    for (const wchar_t* name :
         {L"FLASHTOOL_KILL_AT", L"FLASHTOOL_KILL_LIST", L"FLASHTOOL_KILL_CONTENT"}) {
      SetEnvironmentVariableW(name, nullptr);
    }
    return code;
  }

  // The step a child ended at, from its exit code; empty where it was not killed.
  static std::string_view StepOf(DWORD code) {
    if (code < kKilled || code >= kKilled + std::size(kSteps)) return {};
    return kSteps[code - kKilled];
  }

 private:
  ScratchFolder content_folder_;
};

// A kill after every write of a rewrite in place (of the journal and of the list, a
// write of the list amid its bytes too), with new content shorter and longer than
// the old. Taking the lock alone changes nothing the killed run left; the recovery
// after it gives the new content once the list holds any of it (the old content
// before), and leaves nothing beside the list.
TEST_F(SaveKilled, AfterEveryWriteOfARewriteTheNextRunHasTheOldOrTheNew) {
  const std::string path = Path("list.txt");
  const std::string old_content = "&n1=Anna&p1=500\r\n&n2=Ben&p2=400\r\n";
  for (const std::string& new_content :
       {std::string("&n1=Zoe&p1=900\r\n"), old_content + "&n3=Carla&p3=300\r\n"}) {
    bool list_written = false;
    std::vector<std::string_view> seen;
    for (int n = 1;; ++n) {
      ASSERT_LT(n, 30) << "the save never ends";
      Write(path, old_content);
      const DWORD code = KilledAt(std::to_string(n), path, new_content);
      if (code == 0) break;
      const std::string_view step = StepOf(code);
      ASSERT_FALSE(step.empty()) << code;
      seen.push_back(step);
      SCOPED_TRACE(std::string(step) + ", " + std::to_string(new_content.size()) + " bytes");
      list_written = list_written || step.starts_with("list");
      const std::string left = fs_.ReadFile(path);
      if (!list_written) {
        EXPECT_EQ(left, old_content);
      }
      const std::vector<std::string> entries = Entries();
      EXPECT_EQ(entries.size(), 2u) << "a journal is left";
      {
        auto lock = win32::TakeLock(win32::Wide(path), {}, DeadlineFromNow());
        EXPECT_EQ(fs_.ReadFile(path), left);
        EXPECT_EQ(Entries(), entries);
      }
      fs_.Lock(path);
      EXPECT_EQ(fs_.ReadFile(path), left == old_content ? old_content : new_content);
      EXPECT_EQ(Entries(), std::vector<std::string>{"list.txt"});
    }
    EXPECT_EQ(fs_.ReadFile(path), new_content);
    EXPECT_EQ(Entries(), std::vector<std::string>{"list.txt"});
    // Every kind of write was reached, the torn list among them.
    for (std::string_view step : {"journal flushed", "list half written", "list flushed"}) {
      EXPECT_NE(std::find(seen.begin(), seen.end(), step), seen.end()) << step;
    }
  }
}

// Every path that reads a list under its lock recovers it first: the command line's
// lock, and the host's folder (its lock, and a list opened once).
TEST_F(SaveKilled, EveryPathThatReadsUnderTheLockRecoversFirst) {
  const std::string path = Path("list.txt");
  const std::string old_content = "&n1=Anna&p1=500\r\n&n2=Ben&p2=400\r\n";
  const std::string new_content = "&n1=Zoe&p1=900\r\n";
  const struct {
    const char* name;
    std::function<std::string()> read;
  } kPaths[] = {
      {"the file system's lock",
       [&] {
         auto lock = fs_.Lock(path);
         return fs_.ReadFile(path);
       }},
      {"a folder's lock",
       [&] {
         auto folder = OpenFolder(dir_);
         auto lock = folder->Lock("list.txt");
         return folder->ReadFile("list.txt");
       }},
      {"a list opened in a folder",
       [&] {
         auto folder = OpenFolder(dir_);
         return folder->OpenList("list.txt")->Read(kWholeFile);
       }},
  };
  for (const auto& c : kPaths) {
    SCOPED_TRACE(c.name);
    Write(path, old_content);
    ASSERT_EQ(StepOf(KilledAt("list half written", path, new_content)), "list half written");
    ASSERT_NE(fs_.ReadFile(path), new_content);
    EXPECT_EQ(c.read(), new_content);
    EXPECT_EQ(Entries(), std::vector<std::string>{"list.txt"});
  }
}

// A whole journal left by an earlier version (its own format, at the same name) is
// never applied, not even where its save could have left the list so: it goes, and
// the list stays as it is.
TEST_F(SaveKilled, AJournalOfAnEarlierFormatGoesUnapplied) {
  const std::string path = Path("list.txt");
  const std::string old_content = "&n1=Anna&p1=500\r\n&n2=Ben&p2=400\r\n";
  const std::string new_content = "&n1=Zoe&p1=900\r\n";
  Write(path, old_content);
  const win32::FileId id = IdOfFile(path);
  const std::string_view mark = "flashtool-wjrnl2";
  const auto number = [](std::uint64_t value) {
    std::string out;
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
    return out;
  };
  std::string journal = std::string(mark) + number(id.volume) + number(id.index) +
                        number(old_content.size()) + number(new_content.size()) +
                        number(ChecksumOf(old_content)) + number(ChecksumOf(new_content));
  journal += old_content + new_content;
  journal += number(ChecksumOf(journal)) + std::string(mark);
  Write(JournalOf(path), journal);
  fs_.Lock(path);
  EXPECT_EQ(fs_.ReadFile(path), old_content);
  EXPECT_EQ(Entries(), std::vector<std::string>{"list.txt"});
}

// A journal is applied only to the file it was made for, and only where the list is
// in a state that its save leaves: a hand edit or a restored backup made after the
// kill is kept, and the journal goes. Another name of the list finds its journal.
TEST_F(SaveKilled, AJournalFinishesOnlyItsOwnSave) {
  const std::string path = Path("list.txt");
  const std::string old_content = "&n1=Anna&p1=500\r\n&n2=Ben&p2=400\r\n";
  const std::string new_content = "&n1=Cheater&p1=99999\r\n&n2=Anna&p2=500\r\n";
  const struct {
    const char* name;
    std::function<void()> after_kill;
    std::string expected;
  } kCases[] = {
      {"edited by hand", [&] { Write(path, "&n1=Anna&p1=501\r\n&n2=Ben&p2=400\r\n"); },
       "&n1=Anna&p1=501\r\n&n2=Ben&p2=400\r\n"},
      {"a backup put in its place",
       [&] {
         ASSERT_TRUE(DeleteFileA(path.c_str()));
         Write(path, old_content.substr(0, 17));
       },
       old_content.substr(0, 17)},
      {"cut short by hand", [&] { Write(path, new_content.substr(0, 5)); },
       new_content.substr(0, 5)},
      {"nothing done", [] {}, new_content},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Write(path, old_content);
    ASSERT_EQ(StepOf(KilledAt("list half written", path, new_content)), "list half written");
    c.after_kill();
    fs_.Lock(path);
    EXPECT_EQ(fs_.ReadFile(path), c.expected);
    EXPECT_EQ(Entries(), std::vector<std::string>{"list.txt"});
  }
  // Killed saving through one name; the next run comes through the other.
  Write(path, old_content);
  ASSERT_TRUE(CreateHardLinkA(Path("second.txt").c_str(), path.c_str(), nullptr));
  ASSERT_EQ(StepOf(KilledAt("list half written", Path("second.txt"), new_content)),
            "list half written");
  fs_.Lock(path);
  EXPECT_EQ(fs_.ReadFile(path), new_content);
  EXPECT_EQ(Entries(), (std::vector<std::string>{"list.txt", "second.txt"}));
}

// What the user's record holds as the place of the journal of the list at `path`.
std::wstring RecordedPlaceOf(const std::string& path) {
  const win32::FileId id = IdOfFile(path);
  wchar_t name[32];
  swprintf(name, 32, L"%08x-%016llx", id.volume, static_cast<unsigned long long>(id.index));
  wchar_t place[1024] = L"";
  DWORD bytes = sizeof place;
  RegGetValueW(HKEY_CURRENT_USER, L"Software\\flashtool\\Journals", name, RRF_RT_REG_SZ, nullptr,
               place, &bytes);
  return place;
}

// A save killed through a name of the list in one folder is finished or dropped by
// the next run through a name in another folder: the list is never built on torn,
// the journal goes, and what the runs after save stays.
TEST_F(SaveKilled, ARunThroughANameInAnotherFolderFindsTheJournal) {
  std::string big;
  for (int i = 0; big.size() < 15'000'000; ++i) {
    big += "&k" + std::to_string(i) + "=" + std::string(40, 'v') + "\r\n";
  }
  const std::string small = "&n1=Anna&p1=500\r\n&n2=Ben&p2=400\r\n";
  const struct {
    const char* step;
    std::string old_content, new_content;
  } kCases[] = {
      {"journal flushed", small, "&n1=Zoe&p1=900\r\n"},
      {"list half written", small, "&n1=Zoe&p1=900\r\n"},
      {"list half written", small, small + "&n3=Carla&p3=300\r\n"},
      {"list written", small, "&n1=Zoe&p1=900\r\n"},
      {"list half written", big, "&n1=Zoe" + big.substr(7) + "&end=1\r\n"},
  };
  const std::string a = Path("a"), b = Path("b");
  ASSERT_TRUE(CreateDirectoryA(a.c_str(), nullptr));
  ASSERT_TRUE(CreateDirectoryA(b.c_str(), nullptr));
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.step) + ", " + std::to_string(c.old_content.size()) + " bytes");
    DeleteFileA((a + "\\list.txt").c_str());
    DeleteFileA((b + "\\list.txt").c_str());
    Write(a + "\\list.txt", c.old_content);
    ASSERT_TRUE(CreateHardLinkA((b + "\\list.txt").c_str(), (a + "\\list.txt").c_str(), nullptr));
    ASSERT_EQ(StepOf(KilledAt(c.step, b + "\\list.txt", c.new_content)), c.step);
    const std::wstring place = RecordedPlaceOf(b + "\\list.txt");
    EXPECT_FALSE(place.empty()) << "no place recorded";
    const std::string left = fs_.ReadFile(a + "\\list.txt");
    {
      auto lock = fs_.Lock(a + "\\list.txt");
      EXPECT_TRUE(fs_.ReadFile(a + "\\list.txt") ==
                  (left == c.old_content ? c.old_content : c.new_content));
    }
    EXPECT_EQ(List(b), std::vector<std::string>{"list.txt"});
    fs_.SaveFile(a + "\\list.txt", "&later=1");
    auto lock = fs_.Lock(b + "\\list.txt");
    EXPECT_EQ(fs_.ReadFile(b + "\\list.txt"), "&later=1");
    EXPECT_EQ(List(a), std::vector<std::string>{"list.txt"});
    EXPECT_EQ(List(b), std::vector<std::string>{"list.txt"});
    EXPECT_EQ(RecordedPlaceOf(b + "\\list.txt"), L"") << "the place stays recorded";
  }
}

// A run killed while creating a list leaves no list and no lock; the next run
// creates it, and what the killed run left goes.
TEST_F(SaveKilled, AtEachStepOfCreatingAListTheNextRunStartsAfresh) {
  const std::string path = Path("list.txt");
  for (const char* step : {"new list created", "new list written"}) {
    SCOPED_TRACE(step);
    ASSERT_EQ(StepOf(KilledAt(step, path, "killed")), step);
    EXPECT_FALSE(fs_.FileExists(path));
    {
      std::unique_ptr<FileLock> lock;
      ExpectAtOnce([&] { lock = fs_.Lock(path); });
      fs_.SaveFile(path, "next");
    }
    EXPECT_EQ(fs_.ReadFile(path), "next");
    EXPECT_EQ(Entries(), std::vector<std::string>{"list.txt"});
    ASSERT_TRUE(DeleteFileA(path.c_str()));
  }
}

}  // namespace
}  // namespace flashtool
