// What every FileSystem promises, run against the disk backend of the build and,
// where the behaviour applies, the in-memory one the command tests use. What only
// one backend does is tested in files_posix_test.cpp and files_win32_test.cpp.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/errors.h"
#include "platform/files.h"
#include "testing/error_code.h"
#include "testing/memory_files.h"
#include "testing/scratch_folder.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>

#include <iterator>
#include <thread>
#endif

namespace flashtool {
namespace {

// The disk through the working directory's file system: the scratch folder's names
// as full paths.
class DiskScratch {
 public:
  static constexpr const char* kName = "Disk";

  FileSystem& fs() { return DiskFileSystem(); }
  std::string Path(std::string_view name) const { return folder_.Path(name); }
  // Where the file is on disk, for other programs to open.
  std::string DiskPath(std::string_view name) const { return folder_.Path(name); }
  // The scratch folder itself, named with a separator at its end.
  std::string FolderWithSeparator() const {
    return folder_.Dir() + static_cast<char>(std::filesystem::path::preferred_separator);
  }
  void MakeFolder(std::string_view name) { folder_.MakeFolder(name); }
  void Write(std::string_view name, const std::string& content) { folder_.Write(name, content); }
  bool Exists(std::string_view name) const { return folder_.Exists(name); }
  std::vector<std::string> Entries() const { return folder_.Entries(); }

 protected:
  ScratchFolder folder_;
};

// The disk through the scratch folder held open: names relative to it.
class FolderScratch : public DiskScratch {
 public:
  static constexpr const char* kName = "Folder";

  FileSystem& fs() { return *held_; }
  std::string Path(std::string_view name) const { return std::string(name); }
  std::string FolderWithSeparator() const { return "./"; }

 private:
  std::unique_ptr<Folder> held_ = OpenFolder(folder_.Dir());
};

// The in-memory file system: names are its keys as given.
class MemoryScratch {
 public:
  static constexpr const char* kName = "Memory";

  FileSystem& fs() { return fs_; }
  std::string Path(std::string_view name) const { return std::string(name); }
  void MakeFolder(std::string_view name) { fs_.directories.emplace(name); }
  void Write(std::string_view name, const std::string& content) {
    fs_.files[std::string(name)] = content;
  }
  std::vector<std::string> Entries() const {
    std::vector<std::string> names(fs_.directories.begin(), fs_.directories.end());
    for (const auto& [name, content] : fs_.files) names.push_back(name);
    std::sort(names.begin(), names.end());
    return names;
  }

 private:
  MemoryFileSystem fs_;
};

template <typename Scratch>
class FileSystemContract : public ::testing::Test {
 protected:
  Scratch scratch_;
  FileSystem& fs_ = scratch_.fs();
};

struct ScratchName {
  template <typename Scratch>
  static std::string GetName(int) {
    return Scratch::kName;
  }
};

using Backends = ::testing::Types<DiskScratch, FolderScratch, MemoryScratch>;
using DiskBackends = ::testing::Types<DiskScratch, FolderScratch>;
TYPED_TEST_SUITE(FileSystemContract, Backends, ScratchName);

using Entries = std::vector<std::string>;

TYPED_TEST(FileSystemContract, SaveCreatesAndReplacesWholeFilesLeavingNothingElse) {
  auto& scratch = this->scratch_;
  FileSystem& fs = this->fs_;
  const std::string path = scratch.Path("list.txt");
  fs.SaveFile(path, "first\r\n");
  EXPECT_EQ(fs.ReadFile(path), "first\r\n");
  {
    // A shorter content in parts, one of them holding a NUL, under the lock.
    auto lock = fs.Lock(path);
    const std::string_view parts[] = {"a", std::string_view("\0b", 2), "c"};
    fs.SaveFile(path, parts);
    EXPECT_EQ(fs.ReadFile(path), std::string("a\0bc", 4));
  }
  EXPECT_EQ(scratch.Entries(), Entries{"list.txt"});
}

// Only "not there" is "missing", and a folder is no file.
TYPED_TEST(FileSystemContract, ExistenceCountsFilesNotFolders) {
  auto& scratch = this->scratch_;
  FileSystem& fs = this->fs_;
  scratch.MakeFolder("sub");
  scratch.Write("file", "");
  EXPECT_TRUE(fs.FileExists(scratch.Path("file")));
  EXPECT_FALSE(fs.FileExists(scratch.Path("sub")));
  EXPECT_FALSE(fs.FileExists(scratch.Path("none")));
  EXPECT_FALSE(fs.FileExists(scratch.Path("nodir/none")));
  EXPECT_FALSE(fs.FileExists(scratch.Path("file/none")));
}

TYPED_TEST(FileSystemContract, MissingFilesAndFoldersAreNoFilesToReadOrSave) {
  auto& scratch = this->scratch_;
  FileSystem& fs = this->fs_;
  scratch.MakeFolder("sub");
  EXPECT_EQ(ErrorCodeOf([&] { fs.ReadFile(scratch.Path("none")); }), kErrorFileNotFound);
  EXPECT_EQ(ErrorCodeOf([&] { fs.ReadFile(scratch.Path("sub")); }), kErrorAccessDenied);
  EXPECT_EQ(ErrorCodeOf([&] { fs.ReadFile(scratch.Path("sub"), 100); }), kErrorAccessDenied);
  EXPECT_EQ(ErrorCodeOf([&] { fs.SaveFile(scratch.Path("sub"), "x"); }), kErrorAccessDenied);
  EXPECT_EQ(scratch.Entries(), Entries{"sub"});
}

// With a line limit a read may stop early, but only after that many CRs or a
// Ctrl+Z, with everything before them read.
TYPED_TEST(FileSystemContract, LineLimitedReadsHoldTheLinesAskedFor) {
  auto& scratch = this->scratch_;
  FileSystem& fs = this->fs_;
  // `n` lines of `line`, each ended by CR LF.
  const auto lines = [](const std::string& line, int n) {
    std::string text;
    for (int i = 0; i < n; ++i) text.append(line).append("\r\n");
    return text;
  };
  const std::string long_line(300'000, 'n');
  const struct {
    const char* name;
    std::string content;
    size_t needed;  // bytes up to the last CR or the Ctrl+Z asked for
    size_t limit;
  } kCases[] = {
      {"150 lines, 100 asked for", lines("&n=1", 150), 100 * 6 - 1, 100},
      {"a Ctrl+Z ends the text", "a\r\nb\x1a" + lines("c", 200), 5, 100},
      {"long lines", lines(long_line, 5), 3 * (long_line.size() + 2) - 1, 3},
      // The first line end and the last one asked for far apart.
      {"a short line, then long ones", lines("a", 1) + lines(long_line, 3),
       3 + long_line.size() + 1, 2},
  };
  const std::string tail(1 << 20, 'x');
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string content = c.content + tail;
    scratch.Write("f", content);
    const std::string part = fs.ReadFile(scratch.Path("f"), c.limit);
    EXPECT_GE(part.size(), c.needed);
    EXPECT_TRUE(content.starts_with(part));
    EXPECT_EQ(fs.ReadFile(scratch.Path("f")), content);
  }
}

// ---- the disk backends alike --------------------------------------------------

template <typename Scratch>
class DiskFileSystemContract : public ::testing::Test {
 protected:
  /// Makes the list `path`, holds its lock in `held` and times another Lock of it
  /// that runs out: the whole wait, the same run's baseline for "at once".
  std::chrono::steady_clock::duration HoldAndTimeTheWholeWait(const std::string& path,
                                                              std::unique_ptr<FileLock>& held) {
    fs_.SaveFile(path, "x");
    held = fs_.Lock(path);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ErrorCodeOf([&] { fs_.Lock(path); }), kErrorSharingViolation);
    return std::chrono::steady_clock::now() - start;
  }

  Scratch scratch_;
  FileSystem& fs_ = scratch_.fs();
};
TYPED_TEST_SUITE(DiskFileSystemContract, DiskBackends, ScratchName);

// The read buffer is sized from the file; its edges are where bytes get lost.
TYPED_TEST(DiskFileSystemContract, ReadReturnsWholeFilesOfAnySize) {
  for (size_t size : {size_t{0}, size_t{1}, size_t{4095}, size_t{4096}, size_t{1} << 20}) {
    std::string content(size, 'x');
    if (size > 0) content.back() = 'y';
    this->scratch_.Write("f", content);
    EXPECT_EQ(this->fs_.ReadFile(this->scratch_.Path("f")), content) << size;
  }
}

// Both backends report the same Windows codes for what is missing or is a folder.
TYPED_TEST(DiskFileSystemContract, ErrorsCarryWindowsCodes) {
  this->scratch_.MakeFolder("sub");
  this->scratch_.Write("file", "x");
  // A folder on the way that is missing, or is a file.
  for (const char* path : {"nodir/none", "file/none"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(ErrorCodeOf([&] { this->fs_.ReadFile(this->scratch_.Path(path)); }),
              kErrorPathNotFound);
    EXPECT_EQ(ErrorCodeOf([&] { this->fs_.SaveFile(this->scratch_.Path(path), "x"); }),
              kErrorPathNotFound);
  }
  EXPECT_EQ(ErrorCodeOf([&] { this->fs_.SaveFile(this->scratch_.FolderWithSeparator(), "x"); }),
            kErrorAccessDenied);
  EXPECT_EQ(this->scratch_.Entries(), (Entries{"file", "sub"}));
}

TYPED_TEST(DiskFileSystemContract, SecondLockOnAFileTimesOutWithSharingViolation) {
  using Clock = std::chrono::steady_clock;
  const std::string path = this->scratch_.Path("list.txt");
  std::unique_ptr<FileLock> held;
  // The whole wait, however slow the machine: the deadline only makes it longer.
  const auto waited = this->HoldAndTimeTheWholeWait(path, held);
  EXPECT_GE(waited, std::chrono::milliseconds(kLockWaitMs - 100));
  // "At once" below is judged against that wait of the same run, not a fixed time.
  // Another file in the same folder has a lock of its own.
  auto start = Clock::now();
  EXPECT_NE(this->fs_.Lock(this->scratch_.Path("other.txt")), nullptr);
  EXPECT_LT(Clock::now() - start, waited / 2);
  held.reset();
  EXPECT_EQ(this->scratch_.Entries(), std::vector<std::string>{"list.txt"});
  // Free again at once, not only after another wait.
  start = Clock::now();
  held = this->fs_.Lock(path);
  EXPECT_LT(Clock::now() - start, waited / 2);
  held.reset();
  EXPECT_EQ(this->scratch_.Entries(), std::vector<std::string>{"list.txt"});
}

// A command's deadline is set once and every wait takes what is left of it: a lock
// asked for with less time left waits only that long, one past its deadline gives
// up at once, and a free lock is had whatever the deadline. Judged against the
// whole wait of the same run.
TYPED_TEST(DiskFileSystemContract, LockWaitsUntilTheDeadlineItIsGiven) {
  using Clock = std::chrono::steady_clock;
  const std::string path = this->scratch_.Path("list.txt");
  std::unique_ptr<FileLock> held;
  const auto whole = this->HoldAndTimeTheWholeWait(path, held);
  const auto half = std::chrono::milliseconds(kLockWaitMs / 2);
  auto start = Clock::now();
  EXPECT_EQ(ErrorCodeOf([&] { this->fs_.Lock(path, start + half); }), kErrorSharingViolation);
  const auto waited = Clock::now() - start;
  EXPECT_GE(waited, half);
  EXPECT_LT(waited, half + (whole - half) / 2);
  start = Clock::now();
  EXPECT_EQ(ErrorCodeOf([&] { this->fs_.Lock(path, start - half); }), kErrorSharingViolation);
  EXPECT_LT(Clock::now() - start, whole / 4);
  held.reset();
  EXPECT_NE(this->fs_.Lock(path, Clock::now() - half), nullptr);
}

#ifdef _WIN32
// On Windows a read of a locked file that another program holds open for writing
// waits only for what is left of the lock's deadline, not a wait of its own.
TYPED_TEST(DiskFileSystemContract, ReadOfALockedFileWaitsUntilTheLocksDeadline) {
  using Clock = std::chrono::steady_clock;
  const std::string path = this->scratch_.Path("list.txt");
  this->fs_.SaveFile(path, "x");
  const auto hold = [&] {
    return CreateFileA(this->scratch_.DiskPath("list.txt").c_str(), GENERIC_WRITE,
                       FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  };
  HANDLE writer = hold();
  ASSERT_NE(writer, INVALID_HANDLE_VALUE);
  auto start = Clock::now();
  EXPECT_EQ(ErrorCodeOf([&] { this->fs_.ReadFile(path); }), kErrorSharingViolation);
  const auto whole = Clock::now() - start;
  CloseHandle(writer);
  const auto half = std::chrono::milliseconds(kLockWaitMs / 2);
  start = Clock::now();
  auto lock = this->fs_.Lock(path, start + half);
  writer = hold();
  ASSERT_NE(writer, INVALID_HANDLE_VALUE);
  EXPECT_EQ(ErrorCodeOf([&] { this->fs_.ReadFile(path); }), kErrorSharingViolation);
  const auto waited = Clock::now() - start;
  CloseHandle(writer);
  EXPECT_GE(waited, half);
  EXPECT_LT(waited, half + (whole - half) / 2);
  // Once the lock is let go, a read waits its own kLockWaitMs again.
  lock.reset();
  writer = hold();
  start = Clock::now();
  EXPECT_EQ(ErrorCodeOf([&] { this->fs_.ReadFile(path); }), kErrorSharingViolation);
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(kLockWaitMs - 100));
  CloseHandle(writer);
}
#endif

// Nothing can be saved where no lock file can be made; the save reports that.
TYPED_TEST(DiskFileSystemContract, LockInAMissingFolderIsNoError) {
  EXPECT_NE(this->fs_.Lock(this->scratch_.Path("nodir/list.txt")), nullptr);
  EXPECT_FALSE(this->scratch_.Exists("nodir"));
}

#ifdef _WIN32
DWORD WINAPI RunWork(void* work) {
  (*static_cast<const std::function<void()>*>(work))();
  return 0;
}
#endif

// Runs `work` on two threads at once and waits for both. (The Windows toolchain's
// thread model has no std::thread.)
void OnTwoThreads(const std::function<void()>& work) {
#ifdef _WIN32
  void* w = const_cast<std::function<void()>*>(&work);
  HANDLE threads[] = {CreateThread(nullptr, 0, RunWork, w, 0, nullptr),
                      CreateThread(nullptr, 0, RunWork, w, 0, nullptr)};
  WaitForMultipleObjects(2, threads, TRUE, INFINITE);
  for (HANDLE thread : threads) CloseHandle(thread);
#else
  std::thread a(work), b(work);
  a.join();
  b.join();
#endif
}

// The lock excludes threads of one process as it does other runs.
TYPED_TEST(DiskFileSystemContract, ThreadsTakingTurnsLoseNoUpdate) {
  const std::string path = this->scratch_.Path("count.txt");
  this->fs_.SaveFile(path, "0");
  std::atomic<int> first_error{0};
  OnTwoThreads([&] {
    for (int i = 0; i < 25 && first_error == 0; ++i) {
      const int error = ErrorCodeOf([&] {
        auto lock = this->fs_.Lock(path);
        this->fs_.SaveFile(path, std::to_string(std::stoi(this->fs_.ReadFile(path)) + 1));
      });
      if (error != 0) first_error = error;
    }
  });
  EXPECT_EQ(first_error, 0);
  EXPECT_EQ(this->fs_.ReadFile(path), "50");
  EXPECT_EQ(this->scratch_.Entries(), Entries{"count.txt"});
}

#ifndef _WIN32
// ---- a folder held open ---------------------------------------------------------

class FolderContract : public ::testing::Test {
 protected:
  ScratchFolder scratch_;
  // The folder served, beside a file that must stay out of its reach.
  void SetUp() override {
    scratch_.MakeFolder("served");
    scratch_.MakeFolder("served/sub");
    scratch_.Write("secret.txt", "secret");
    scratch_.Write("served/sub/list.txt", "list");
    std::filesystem::create_symlink("../secret.txt", scratch_.Path("served/out.txt"));
    std::filesystem::create_symlink("..", scratch_.Path("served/up"));
    std::filesystem::create_symlink("sub/list.txt", scratch_.Path("served/in.txt"));
    folder_ = OpenFolder(scratch_.Path("served"));
  }
  std::unique_ptr<Folder> folder_;
};

// Whatever the path, nothing outside the folder is read, created or changed.
TEST_F(FolderContract, PathsStayBeneathTheFolder) {
  const std::string outside = scratch_.Path("secret.txt");
  for (const std::string& path :
       {outside, std::string("../secret.txt"), std::string("sub/../../secret.txt"),
        std::string("out.txt"), std::string("up/secret.txt"), std::string("up/new.txt")}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(ErrorCodeOf([&] { folder_->ReadFile(path); }), kErrorAccessDenied);
    EXPECT_EQ(ErrorCodeOf([&] { folder_->OpenForReading(path); }), kErrorAccessDenied);
    EXPECT_EQ(ErrorCodeOf([&] { folder_->FileExists(path); }), kErrorAccessDenied);
    EXPECT_EQ(ErrorCodeOf([&] {
                auto lock = folder_->Lock(path);
                folder_->SaveFile(path, "changed");
              }),
              kErrorAccessDenied);
  }
  EXPECT_EQ(scratch_.Entries(), (Entries{"secret.txt", "served"}));
  std::ifstream secret(outside);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(secret), {}), "secret");
  // A link that stays inside is followed.
  EXPECT_EQ(folder_->ReadFile("in.txt"), "list");
  folder_->SaveFile("in.txt", "new");
  EXPECT_EQ(folder_->ReadFile("sub/list.txt"), "new");
}

// The folder is the one opened, whatever happens to its name afterwards.
TEST_F(FolderContract, TheFolderHeldIsTheOneOpened) {
  std::filesystem::rename(scratch_.Path("served"), scratch_.Path("moved"));
  scratch_.MakeFolder("served");
  folder_->SaveFile("new.txt", "x");
  EXPECT_TRUE(scratch_.Exists("moved/new.txt"));
  EXPECT_EQ(scratch_.Entries("served"), Entries{});
}

TEST_F(FolderContract, OpensRegularFilesForStreaming) {
  std::string content(100'000, 'x');
  content.back() = 'y';
  scratch_.Write("served/big.bin", content);
  auto file = folder_->OpenForReading("big.bin");
  EXPECT_EQ(file->Size(), content.size());
  std::string read;
  char buffer[4096];
  while (size_t n = file->Read(buffer, sizeof buffer)) read.append(buffer, n);
  EXPECT_EQ(read, content);
  ASSERT_EQ(::mkfifo(scratch_.Path("served/fifo").c_str(), 0600), 0);
  const struct {
    const char* path;
    int code;
  } kRefused[] = {{"sub", kErrorAccessDenied},
                  {"fifo", kErrorAccessDenied},
                  {"none", kErrorFileNotFound},
                  {"nodir/none", kErrorPathNotFound}};
  for (const auto& c : kRefused) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(ErrorCodeOf([&] { folder_->OpenForReading(c.path); }), c.code);
  }
  EXPECT_EQ(ErrorCodeOf([&] { OpenFolder(scratch_.Path("none")); }), kErrorPathNotFound);
}
#endif

}  // namespace
}  // namespace flashtool
