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

#ifdef _WIN32
#include <windows.h>
#else
#include <thread>
#endif

namespace flashtool {
namespace {

namespace stdfs = std::filesystem;

std::string Utf8(const stdfs::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

// The disk: a new folder of its own under the system's temporary folder, removed
// with everything in it afterwards. Names are given with "/" and passed on with
// the platform's separator.
class DiskScratch {
 public:
  static constexpr const char* kName = "Disk";

  DiskScratch() {
    std::random_device random;
    const stdfs::path temp = stdfs::temp_directory_path();
    do {
      dir_ = temp / ("flashtool-contract-" + std::to_string(random()));
    } while (!stdfs::create_directory(dir_));
  }
  DiskScratch(const DiskScratch&) = delete;
  DiskScratch& operator=(const DiskScratch&) = delete;
  ~DiskScratch() {
    std::error_code ignored;
    stdfs::remove_all(dir_, ignored);
  }

  FileSystem& fs() { return DiskFileSystem(); }

  std::string Path(std::string_view name) const { return Utf8(Native(name)); }

  // The scratch folder itself, named with a separator at its end.
  std::string FolderWithSeparator() const {
    return Utf8(dir_) + static_cast<char>(stdfs::path::preferred_separator);
  }

  void MakeFolder(std::string_view name) { stdfs::create_directory(Native(name)); }

  void Write(std::string_view name, const std::string& content) {
    std::ofstream(Native(name), std::ios::binary) << content;
  }

  bool Exists(std::string_view name) const { return stdfs::exists(Native(name)); }

  // Every name in the folder, hidden ones included (lock and temporary files are).
  std::vector<std::string> Entries() const {
    std::vector<std::string> names;
    for (const auto& entry : stdfs::directory_iterator(dir_)) {
      names.push_back(Utf8(entry.path().filename()));
    }
    std::sort(names.begin(), names.end());
    return names;
  }

 private:
  stdfs::path Native(std::string_view name) const {
    return (dir_ / stdfs::path(std::u8string(name.begin(), name.end()))).make_preferred();
  }

  stdfs::path dir_;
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

using Backends = ::testing::Types<DiskScratch, MemoryScratch>;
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

class DiskFileSystemContract : public ::testing::Test {
 protected:
  DiskScratch scratch_;
  FileSystem& fs_ = DiskFileSystem();
};

// The read buffer is sized from the file; its edges are where bytes get lost.
TEST_F(DiskFileSystemContract, ReadReturnsWholeFilesOfAnySize) {
  for (size_t size : {size_t{0}, size_t{1}, size_t{4095}, size_t{4096}, size_t{1} << 20}) {
    std::string content(size, 'x');
    if (size > 0) content.back() = 'y';
    scratch_.Write("f", content);
    EXPECT_EQ(fs_.ReadFile(scratch_.Path("f")), content) << size;
  }
}

// Both backends report the same Windows codes for what is missing or is a folder.
TEST_F(DiskFileSystemContract, ErrorsCarryWindowsCodes) {
  scratch_.MakeFolder("sub");
  scratch_.Write("file", "x");
  // A folder on the way that is missing, or is a file.
  for (const char* path : {"nodir/none", "file/none"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(ErrorCodeOf([&] { fs_.ReadFile(scratch_.Path(path)); }), kErrorPathNotFound);
    EXPECT_EQ(ErrorCodeOf([&] { fs_.SaveFile(scratch_.Path(path), "x"); }), kErrorPathNotFound);
  }
  EXPECT_EQ(ErrorCodeOf([&] { fs_.SaveFile(scratch_.FolderWithSeparator(), "x"); }),
            kErrorAccessDenied);
  EXPECT_EQ(scratch_.Entries(), (Entries{"file", "sub"}));
}

TEST_F(DiskFileSystemContract, SecondLockOnAFileTimesOutWithSharingViolation) {
  using Clock = std::chrono::steady_clock;
  const std::string path = scratch_.Path("list.txt");
  auto held = fs_.Lock(path);
  auto start = Clock::now();
  EXPECT_EQ(ErrorCodeOf([&] { fs_.Lock(path); }), kErrorSharingViolation);
  const auto waited = Clock::now() - start;
  EXPECT_GE(waited, std::chrono::milliseconds(kLockWaitMs - 100));
  EXPECT_LT(waited, std::chrono::milliseconds(2 * kLockWaitMs));
  // Another file in the same folder has a lock of its own.
  start = Clock::now();
  EXPECT_NE(fs_.Lock(scratch_.Path("other.txt")), nullptr);
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(kLockWaitMs / 2));
  held.reset();
  EXPECT_TRUE(scratch_.Entries().empty());
  // Free again at once, not only after another wait.
  start = Clock::now();
  held = fs_.Lock(path);
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(kLockWaitMs / 2));
  held.reset();
  EXPECT_TRUE(scratch_.Entries().empty());
}

// Nothing can be saved where no lock file can be made; the save reports that.
TEST_F(DiskFileSystemContract, LockInAMissingFolderIsNoError) {
  EXPECT_NE(fs_.Lock(scratch_.Path("nodir/list.txt")), nullptr);
  EXPECT_FALSE(scratch_.Exists("nodir"));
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
TEST_F(DiskFileSystemContract, ThreadsTakingTurnsLoseNoUpdate) {
  const std::string path = scratch_.Path("count.txt");
  fs_.SaveFile(path, "0");
  std::atomic<int> first_error{0};
  OnTwoThreads([&] {
    for (int i = 0; i < 25 && first_error == 0; ++i) {
      const int error = ErrorCodeOf([&] {
        auto lock = fs_.Lock(path);
        fs_.SaveFile(path, std::to_string(std::stoi(fs_.ReadFile(path)) + 1));
      });
      if (error != 0) first_error = error;
    }
  });
  EXPECT_EQ(first_error, 0);
  EXPECT_EQ(fs_.ReadFile(path), "50");
  EXPECT_EQ(scratch_.Entries(), Entries{"count.txt"});
}

}  // namespace
}  // namespace flashtool
