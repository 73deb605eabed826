#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "base/errors.h"
#include "platform/files.h"

namespace flashtool {
namespace {

// Each test works in a folder of its own under the user's temporary folder.
class DiskFileSystemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char temp[MAX_PATH + 1];
    const DWORD n = GetTempPathA(sizeof temp, temp);
    ASSERT_GT(n, 0u);
    ASSERT_LT(n, sizeof temp);
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = std::string(temp) + "flashtool-test-" + std::to_string(GetCurrentProcessId()) + "-" +
           info->name();
    RemoveTree(dir_);
    ASSERT_TRUE(CreateDirectoryA(dir_.c_str(), nullptr)) << GetLastError();
  }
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

  static void RemoveTree(const std::string& path) {
    const DWORD attributes = GetFileAttributesA(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return;
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
      for (const std::string& name : List(path)) RemoveTree(path + "\\" + name);
      RemoveDirectoryA(path.c_str());
    } else {
      SetFileAttributesA(path.c_str(), FILE_ATTRIBUTE_NORMAL);
      DeleteFileA(path.c_str());
    }
  }

  static void Write(const std::string& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
  }

  static int ErrorCodeOf(const std::function<void()>& action) {
    try {
      action();
    } catch (const FileError& e) {
      return e.code();
    }
    return 0;
  }

  FileSystem& fs_ = DiskFileSystem();
  std::string dir_;
};

TEST_F(DiskFileSystemTest, ReplaceCreatesAndReplacesWholeFilesLeavingNothingElse) {
  const std::string path = Path("list.txt");
  {
    auto lock = fs_.Lock(path);
    fs_.SaveFile(path, "first\r\n");
    EXPECT_EQ(fs_.ReadFile(path), "first\r\n");
    const std::string_view parts[] = {"a", std::string_view("\0b", 2), "c"};
    fs_.SaveFile(path, parts);
    EXPECT_EQ(fs_.ReadFile(path), std::string("a\0bc", 4));
  }
  EXPECT_EQ(Entries(), std::vector<std::string>{"list.txt"});
}

// The read buffer is sized from the file; its edges are where bytes get lost.
TEST_F(DiskFileSystemTest, ReadReturnsWholeFilesOfAnySize) {
  for (size_t size : {size_t{0}, size_t{1}, size_t{4095}, size_t{4096}, size_t{1} << 20}) {
    std::string content(size, 'x');
    if (size > 0) content.back() = 'y';
    Write(Path("f"), content);
    EXPECT_EQ(fs_.ReadFile(Path("f")), content) << size;
  }
}

// The new content is written to another file: the marks the user gave the list
// must move over to it.
TEST_F(DiskFileSystemTest, ReplaceKeepsTheHiddenMark) {
  const std::string path = Path("list.txt");
  Write(path, "old");
  ASSERT_TRUE(SetFileAttributesA(path.c_str(), FILE_ATTRIBUTE_HIDDEN));
  fs_.SaveFile(path, "new");
  const DWORD attributes = GetFileAttributesA(path.c_str());
  EXPECT_TRUE(attributes & FILE_ATTRIBUTE_HIDDEN) << attributes;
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

TEST_F(DiskFileSystemTest, ExistenceCountsFilesNotFolders) {
  ASSERT_TRUE(CreateDirectoryA(Path("sub").c_str(), nullptr));
  Write(Path("file"), "");
  EXPECT_TRUE(fs_.FileExists(Path("file")));
  EXPECT_FALSE(fs_.FileExists(Path("sub")));
  EXPECT_FALSE(fs_.FileExists(Path("none")));
}

TEST_F(DiskFileSystemTest, ErrorsCarryWindowsCodes) {
  ASSERT_TRUE(CreateDirectoryA(Path("sub").c_str(), nullptr));
  EXPECT_EQ(ErrorCodeOf([&] { fs_.ReadFile(Path("none")); }), kErrorFileNotFound);
  EXPECT_EQ(ErrorCodeOf([&] { fs_.ReadFile(Path("nodir\\none")); }), kErrorPathNotFound);
  EXPECT_EQ(ErrorCodeOf([&] { fs_.SaveFile(Path("nodir\\x"), "x"); }), kErrorPathNotFound);
  EXPECT_EQ(ErrorCodeOf([&] { fs_.SaveFile(Path("sub"), "x"); }), kErrorAccessDenied);
  EXPECT_EQ(ErrorCodeOf([&] { fs_.SaveFile(dir_ + "\\", "x"); }), kErrorAccessDenied);
  EXPECT_EQ(ErrorCodeOf([&] { fs_.ReadFile(Path("sub")); }), kErrorAccessDenied);
  EXPECT_EQ(Entries(), std::vector<std::string>{"sub"});
}

TEST_F(DiskFileSystemTest, SecondLockOnAFileTimesOutWithSharingViolation) {
  const std::string path = Path("list.txt");
  auto held = fs_.Lock(path);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ErrorCodeOf([&] { fs_.Lock(path); }), kErrorSharingViolation);
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, std::chrono::milliseconds(1900));
  EXPECT_LT(waited, std::chrono::seconds(4));
  held.reset();
  EXPECT_TRUE(Entries().empty());
  // Free again at once, not only after another wait.
  const auto again = std::chrono::steady_clock::now();
  held = fs_.Lock(path);
  EXPECT_LT(std::chrono::steady_clock::now() - again, std::chrono::seconds(1));
  held.reset();
  EXPECT_TRUE(Entries().empty());
}

TEST_F(DiskFileSystemTest, LockInAMissingFolderIsNoError) {
  EXPECT_NE(fs_.Lock(Path("nodir\\list.txt")), nullptr);
  EXPECT_EQ(GetFileAttributesA(Path("nodir").c_str()), INVALID_FILE_ATTRIBUTES);
}

}  // namespace
}  // namespace flashtool
