#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <vector>

#include "platform/errno_map.h"
#include "base/errors.h"
#include "platform/files.h"

namespace flashtool {
namespace {

class DiskFileSystemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/flashtool-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  std::vector<std::string> Entries() const {
    std::vector<std::string> names;
    DIR* dir = ::opendir(dir_.c_str());
    while (dirent* entry = ::readdir(dir)) {
      const std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(dir);
    return names;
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
  fs_.SaveFile(path, "first\r\n");
  EXPECT_EQ(fs_.ReadFile(path), "first\r\n");
  const std::string_view parts[] = {"a", std::string_view("\0b", 2), "c"};
  fs_.SaveFile(path, parts);
  EXPECT_EQ(fs_.ReadFile(path), std::string("a\0bc", 4));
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
  // A file whose size stat does not announce is read to its end all the same.
  std::ifstream version("/proc/version");
  const std::string expected((std::istreambuf_iterator<char>(version)), {});
  EXPECT_EQ(fs_.ReadFile("/proc/version"), expected);
}

TEST_F(DiskFileSystemTest, ReplaceKeepsPermissionBits) {
  const std::string path = Path("list.txt");
  Write(path, "old");
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  fs_.SaveFile(path, "new");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST_F(DiskFileSystemTest, ReplaceRefusesAFileThatMayNotBeWritten) {
  // Renaming over a file needs only the folder's permission, and root may write any
  // file: the replacement runs as an ordinary user, in a child process.
  constexpr uid_t kNobody = 65534;
  const std::string path = Path("list.txt");
  Write(path, "old");
  ASSERT_EQ(::chmod(path.c_str(), 0444), 0);
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown(dir_.c_str(), kNobody, kNobody), 0);
    ASSERT_EQ(::chown(path.c_str(), kNobody, kNobody), 0);
  }
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (root && (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)) ::_exit(100);
    ::_exit(ErrorCodeOf([&] { fs_.SaveFile(path, "new"); }));
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), kErrorAccessDenied);
  EXPECT_EQ(fs_.ReadFile(path), "old");
  EXPECT_EQ(Entries(), std::vector<std::string>{"list.txt"});
}

TEST_F(DiskFileSystemTest, ReadsFilesWhoseSizeIsNotKnownBeforehand) {
  // Files under /proc give size 0: the reading grows its buffer as it goes.
  std::ifstream file("/proc/self/cmdline", std::ios::binary);
  const std::string expected{std::istreambuf_iterator<char>(file), {}};
  ASSERT_FALSE(expected.empty());
  EXPECT_EQ(fs_.ReadFile("/proc/self/cmdline"), expected);
}

TEST_F(DiskFileSystemTest, ExistenceCountsFilesNotFolders) {
  ASSERT_EQ(::mkdir(Path("sub").c_str(), 0755), 0);
  Write(Path("file"), "");
  EXPECT_TRUE(fs_.FileExists(Path("file")));
  EXPECT_FALSE(fs_.FileExists(Path("sub")));
  EXPECT_FALSE(fs_.FileExists(Path("none")));
}

TEST_F(DiskFileSystemTest, ErrorsCarryWindowsCodes) {
  ASSERT_EQ(::mkdir(Path("sub").c_str(), 0755), 0);
  EXPECT_EQ(ErrorCodeOf([&] { fs_.ReadFile(Path("none")); }), kErrorFileNotFound);
  EXPECT_EQ(ErrorCodeOf([&] { fs_.ReadFile(Path("nodir/none")); }), kErrorPathNotFound);
  EXPECT_EQ(ErrorCodeOf([&] { fs_.SaveFile(Path("nodir/x"), "x"); }), kErrorPathNotFound);
  EXPECT_EQ(ErrorCodeOf([&] { fs_.SaveFile(Path("sub"), "x"); }), kErrorAccessDenied);
  EXPECT_EQ(ErrorCodeOf([&] { fs_.SaveFile(dir_ + "/", "x"); }), kErrorAccessDenied);
  EXPECT_EQ(ErrorCodeOf([&] { fs_.ReadFile(Path("sub")); }), kErrorAccessDenied);
  EXPECT_EQ(Entries(), std::vector<std::string>{"sub"});
}

TEST_F(DiskFileSystemTest, SecondLockOnTheFolderTimesOutWithSharingViolation) {
  auto held = fs_.Lock(Path("list.txt"));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ErrorCodeOf([&] { fs_.Lock(Path("other.txt")); }), kErrorSharingViolation);
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, std::chrono::milliseconds(1900));
  EXPECT_LT(waited, std::chrono::seconds(4));
  held.reset();
  EXPECT_NE(fs_.Lock(Path("list.txt")), nullptr);
  EXPECT_TRUE(Entries().empty());
}

TEST_F(DiskFileSystemTest, LockInAMissingFolderIsNoError) {
  EXPECT_NE(fs_.Lock(Path("nodir/list.txt")), nullptr);
}

TEST(WindowsErrorCode, MapsErrnoValues) {
  const struct {
    int posix;
    int windows;
  } kCases[] = {
      {ENOENT, 2},   {ENOTDIR, 3},        {EMFILE, 4}, {ENFILE, 4},       {EACCES, 5},
      {EPERM, 5},    {EISDIR, 5},         {EROFS, 5},  {EWOULDBLOCK, 32}, {ENOSPC, 112},
      {EDQUOT, 112}, {ENAMETOOLONG, 206}, {EIO, 1117},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.posix);
    EXPECT_EQ(WindowsErrorCode(c.posix), c.windows);
  }
}

}  // namespace
}  // namespace flashtool
