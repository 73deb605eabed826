#include <dirent.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "base/checksum.h"
#include "base/errors.h"
#include "base/filename.h"
#include "platform/errno_map.h"
#include "platform/files.h"
#include "platform/files_posix_internal.h"
#include "testing/error_code.h"
#include "testing/scratch_folder.h"

namespace flashtool {
namespace {

using posix::PretendNoOpenat2;

class DiskFileSystemTest : public ::testing::Test {
 protected:
  std::string Path(const std::string& name) const { return scratch_.Path(name); }
  std::vector<std::string> Entries() const { return scratch_.Entries(); }

  static void Write(const std::string& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
  }

  // The lock file of the file at `path`, named from its device and inode, in the
  // folder `dir`.
  static std::string LockFileOf(const std::string& dir, const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return {};
    const posix::Fd folder(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    return dir + "/" + posix::IdentityName(st, ".lock", folder.get());
  }

  ScratchFolder scratch_;
  const std::string dir_ = scratch_.Dir();
  FileSystem& fs_ = DiskFileSystem();
};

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

// Files under /proc give size 0 (or less than they hold): the reading grows its
// buffer as it goes and reads to the end.
TEST_F(DiskFileSystemTest, ReadsFilesWhoseSizeIsNotKnownBeforehand) {
  for (const char* path : {"/proc/self/cmdline", "/proc/version"}) {
    SCOPED_TRACE(path);
    std::ifstream file(path, std::ios::binary);
    const std::string expected{std::istreambuf_iterator<char>(file), {}};
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(fs_.ReadFile(path), expected);
  }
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

// Runs `action` in a child process (as `uid` with `groups` when given, which needs
// root) and returns its exit status: what changes the working directory or the user
// stays out of the test process.
int InChild(const std::function<int()>& action, uid_t uid = static_cast<uid_t>(-1),
            std::vector<gid_t> groups = {}) {
  const pid_t child = ::fork();
  if (child == 0) {
    if (uid != static_cast<uid_t>(-1) && (::setgroups(groups.size(), groups.data()) != 0 ||
                                          ::setgid(groups.at(0)) != 0 || ::setuid(uid) != 0)) {
      ::_exit(100);
    }
    ::_exit(action());
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 200;
}

mode_t TypeOf(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & S_IFMT) : 0;
}

// FIFOs would block a run, devices read without end, sockets cannot be opened: each
// is refused at once, directly or through a link, and left as it was.
TEST_F(DiskFileSystemTest, RefusesWhatIsNotARegularFile) {
  ASSERT_EQ(::mkfifo(Path("fifo").c_str(), 0666), 0);
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, Path("socket").c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::symlink("/dev/zero", Path("zero").c_str()), 0);
  for (const char* name : {"fifo", "socket", "zero"}) {
    SCOPED_TRACE(name);
    const std::string path = Path(name);
    const mode_t type = TypeOf(path);
    EXPECT_EQ(ErrorCodeOf([&] { fs_.FileExists(path); }), kErrorAccessDenied);
    EXPECT_EQ(ErrorCodeOf([&] { fs_.ReadFile(path, 100); }), kErrorAccessDenied);
    EXPECT_EQ(ErrorCodeOf([&] { fs_.SaveFile(path, "x"); }), kErrorAccessDenied);
    EXPECT_EQ(TypeOf(path), type);
  }
  ::close(sock);
  EXPECT_EQ(TypeOf("/dev/zero"), static_cast<mode_t>(S_IFCHR));
}

// A link stays a link: its target gets the content, and the lock is taken beside
// the file's own name, from its identity; a dangling link gets its target created.
TEST_F(DiskFileSystemTest, SavesThroughSymbolicLinksIntoTheirTargets) {
  ASSERT_EQ(::mkdir(Path("a").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(Path("b").c_str(), 0755), 0);
  Write(Path("b/list.txt"), "old");
  ASSERT_EQ(::symlink("../b/list.txt", Path("a/list.txt").c_str()), 0);
  ASSERT_EQ(::symlink("list.txt", Path("a/chain.txt").c_str()), 0);
  ASSERT_EQ(::symlink("../b/new.txt", Path("a/new.txt").c_str()), 0);
  ASSERT_EQ(::symlink("loop", Path("a/loop").c_str()), 0);
  {
    auto lock = fs_.Lock(Path("a/chain.txt"));
    EXPECT_EQ(TypeOf(LockFileOf(Path("b"), Path("b/list.txt"))), static_cast<mode_t>(S_IFREG));
    EXPECT_EQ(scratch_.Entries("a").size(), 4u);
    // The file's other names wait for it.
    EXPECT_EQ(
        InChild([&] { return ErrorCodeOf([&] { DiskFileSystem().Lock(Path("b/list.txt")); }); },
                static_cast<uid_t>(-1), {}),
        kErrorSharingViolation);
    fs_.SaveFile(Path("a/chain.txt"), "new");
  }
  fs_.SaveFile(Path("a/new.txt"), "created");
  EXPECT_EQ(fs_.ReadFile(Path("b/list.txt")), "new");
  EXPECT_EQ(fs_.ReadFile(Path("b/new.txt")), "created");
  for (const char* link : {"a/list.txt", "a/chain.txt", "a/new.txt"}) {
    EXPECT_EQ(TypeOf(Path(link)), static_cast<mode_t>(S_IFLNK)) << link;
  }
  EXPECT_EQ(ErrorCodeOf([&] { fs_.SaveFile(Path("a/loop"), "x"); }), 1921);
  EXPECT_EQ(scratch_.Entries("b"), (std::vector<std::string>{"list.txt", "new.txt"}));
}

// Only who may change the list can open the lock file (its journal), reading it only
// where the list lets them read.
TEST_F(DiskFileSystemTest, LockFileCarriesOnlyTheListsWriteBits) {
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  const struct {
    mode_t list;
    mode_t lock;
  } kCases[] = {{0664, 0660}, {0644, 0600}, {0666, 0666}, {0622, 0622}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.list);
    const std::string path = Path("list.txt");
    Write(path, "x");
    ASSERT_EQ(::chmod(path.c_str(), c.list), 0);
    auto lock = fs_.Lock(path);
    struct stat st {};
    ASSERT_EQ(::stat(LockFileOf(dir_, path).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.lock);
  }
}

// A new list needs no helper file that someone else could take first: its lock holds
// no name, and its save links it in only where no file is. A save that finds one made
// meanwhile writes nothing and says so (FileAppeared), so that the command starts
// over on it; one made before the lock is saved the existing file's way.
TEST_F(DiskFileSystemTest, NewListIsCreatedOnlyWhereNoneIs) {
  const std::string path = Path("list.txt");
  {
    auto first = fs_.Lock(path);
    EXPECT_TRUE(Entries().empty());
    std::thread other([&] {
      auto lock = fs_.Lock(path);
      fs_.SaveFile(path, "the other run's");
      fs_.SaveFile(path, "the other run's, saved again");
    });
    other.join();
    EXPECT_THROW(fs_.SaveFile(path, "this run's"), FileAppeared);
    EXPECT_EQ(fs_.ReadFile(path), "the other run's, saved again");
  }
  {
    auto again = fs_.Lock(path);
    fs_.SaveFile(path, "this run's, started over");
  }
  EXPECT_EQ(fs_.ReadFile(path), "this run's, started over");
  EXPECT_EQ(Entries(), std::vector<std::string>{"list.txt"});
}

// Waits until a lock request on the file at `path` is blocked in the kernel
// (/proc/locks lists it after "->"); false if none comes within a long while.
bool SeenBlockedOn(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  const std::string inode = ":" + std::to_string(st.st_ino) + " ";
  for (int look = 0; look < 20'000; ++look) {
    std::ifstream locks("/proc/locks");
    std::string line;
    while (std::getline(locks, line)) {
      if (line.find(" -> ") != std::string::npos && line.find(inode) != std::string::npos) {
        return true;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

// A waiter blocks in the kernel on the lock (it does not poll), so it is handed the
// lock when its holder lets go or dies, well within its wait; threads of one process
// exclude each other too. The release comes once the waiter is seen blocked.
TEST_F(DiskFileSystemTest, WaiterIsHandedTheLockWhenItIsFree) {
  const std::string path = Path("list.txt");
  Write(path, "x");
  auto held = fs_.Lock(path);
  const std::string lock_file = LockFileOf(dir_, path);
  std::thread releaser([&] {
    EXPECT_TRUE(SeenBlockedOn(lock_file));
    held.reset();
  });
  EXPECT_NE(fs_.Lock(path), nullptr);
  releaser.join();

  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t holder = ::fork();
  if (holder == 0) {
    auto lock = fs_.Lock(path);
    ::write(ready[1], "x", 1);
    ::pause();
    ::_exit(0);
  }
  char byte;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  std::thread killer([&] {
    EXPECT_TRUE(SeenBlockedOn(lock_file));
    ::kill(holder, SIGKILL);
  });
  EXPECT_NE(fs_.Lock(path), nullptr);
  killer.join();
  ::waitpid(holder, nullptr, 0);
  ::close(ready[0]);
  ::close(ready[1]);
  EXPECT_EQ(Entries(), std::vector<std::string>{"list.txt"});
}

// With a line limit, reading stops soon after that many CRs or at a Ctrl+Z (that it
// holds the lines asked for is in the contract test), in pieces that end no line
// early however long the lines are.
TEST_F(DiskFileSystemTest, ReadStopsSoonAfterTheLineLimit) {
  const std::string tail(8 << 20, 'x');
  const std::string long_line(300'000, 'n');
  const struct {
    std::string head;
    size_t limit;
  } kCases[] = {
      {[] {
         std::string lines;
         for (int i = 0; i < 150; ++i) lines += "&n=1\r\n";
         return lines;
       }(),
       100},
      {"a\r\nb\x1a", 100},
      {long_line + "\r\n" + long_line + "\r\n" + long_line + "\r", 3},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.head.size());
    Write(Path("f"), c.head + tail);
    const std::string part = fs_.ReadFile(Path("f"), c.limit);
    EXPECT_LT(part.size(), c.head.size() + (1 << 20));
    EXPECT_GE(part.size(), std::min<size_t>(c.head.size(), 100 * 6));
    EXPECT_EQ(fs_.ReadFile(Path("f")).size(), c.head.size() + tail.size());
  }
}

// Commands work relative to the working directory, however deep it is, and the
// directory's name is only shown: when it cannot be had it is empty.
TEST_F(DiskFileSystemTest, RelativePathsWorkWhereTheWorkingDirectoryCannotBeNamed) {
  const std::string dir = dir_;
  EXPECT_EQ(InChild([&] {
              if (::chdir(dir.c_str()) != 0) return 1;
              const std::string name(200, 'd');
              for (int depth = 0; depth < 25; ++depth) {  // 5000 bytes: beyond PATH_MAX
                if (::mkdir(name.c_str(), 0755) != 0 || ::chdir(name.c_str()) != 0) return 2;
              }
              (void)CurrentWorkDir();
              FileSystem& fs = DiskFileSystem();
              {
                auto lock = fs.Lock("hs.txt");
                fs.SaveFile("hs.txt", "deep");
              }
              if (!fs.FileExists("hs.txt") || fs.ReadFile("hs.txt") != "deep") return 3;
              if (::mkdir("gone", 0755) != 0 || ::chdir("gone") != 0 || ::rmdir("../gone") != 0) {
                return 4;
              }
              return CurrentWorkDir().empty() ? 0 : 5;
            }),
            0);
}

// No name at all is the working directory itself, which is no file.
TEST(DiskFileSystem, RefusesToSaveOverTheWorkingDirectory) {
  EXPECT_EQ(ErrorCodeOf([] { DiskFileSystem().SaveFile(NativeFileName(""), "x"); }),
            kErrorAccessDenied);
}

// The raw form of a POSIX ACL as the kernel keeps it in system.posix_acl_access.
std::string AclValue(std::initializer_list<std::array<uint32_t, 3>> entries) {
  std::string value;
  auto put = [&](uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) value.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  };
  put(2, 4);  // version
  for (const auto& [tag, perm, id] : entries) {
    put(tag, 2);
    put(perm, 2);
    put(id, 4);
  }
  return value;
}

// Who saves a file must not change who may use it: whoever may write it saves it,
// and owner, group, mode, ACL and attributes stay exactly; who may not is refused.
TEST_F(DiskFileSystemTest, SaveKeepsWhoMayUseTheFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "saving as other users needs root";
  constexpr uint32_t kUserObj = 1, kUser = 2, kGroupObj = 4, kMask = 0x10, kOther = 0x20;
  constexpr uid_t kOwner = 1001, kSaver = 1002;
  constexpr gid_t kShared = 2000, kSaverGroup = 1002;
  const uid_t kRoot = 0;
  const std::string with_acl = AclValue({{kUserObj, 6, 0xffffffff},
                                         {kUser, 6, kSaver},
                                         {kGroupObj, 4, 0xffffffff},
                                         {kMask, 6, 0xffffffff},
                                         {kOther, 0, 0xffffffff}});
  const struct {
    const char* name;
    mode_t mode;
    std::string acl;
    uid_t saver;
    std::vector<gid_t> groups;
    int code;  // 0: saved
  } kCases[] = {
      {"root", 0640, with_acl, kRoot, {0}, 0},
      {"owner", 0644, with_acl, kOwner, {kOwner}, 0},
      {"group member", 0664, "", kSaver, {kSaverGroup, kShared}, 0},
      {"group member, others may write too", 0666, "", kSaver, {kSaverGroup, kShared}, 0},
      {"group member of a 0670 list", 0670, "", kSaver, {kSaverGroup, kShared}, 0},
      {"group member of a 0764 list", 0764, "", kSaver, {kSaverGroup, kShared}, 0},
      {"anyone, through the others' rights", 0666, "", kSaver, {kSaverGroup}, 0},
      {"ACL user outside the group", 0640, with_acl, kSaver, {kSaverGroup}, 0},
      {"owner outside the file's group", 0664, "", kOwner, {kOwner}, 0},
      {"group member of a 0644 list", 0644, "", kSaver, {kSaverGroup, kShared}, kErrorAccessDenied},
      {"owner of a 0464 list", 0464, "", kOwner, {kOwner, kShared}, kErrorAccessDenied},
  };
  ASSERT_EQ(::chmod(dir_.c_str(), 0777), 0);
  const std::string path = Path("list.txt");
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ::unlink(path.c_str());
    Write(path, "old");
    ASSERT_EQ(::chown(path.c_str(), kOwner, kShared), 0);
    ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
    ASSERT_EQ(::setxattr(path.c_str(), "user.origin", "kept", 4, 0), 0);
    if (!c.acl.empty()) {
      ASSERT_EQ(::setxattr(path.c_str(), "system.posix_acl_access", c.acl.data(), c.acl.size(), 0),
                0);
    }
    struct stat before {};
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    EXPECT_EQ(InChild([&] { return ErrorCodeOf([&] { DiskFileSystem().SaveFile(path, "new"); }); },
                      c.saver, c.groups),
              c.code);
    struct stat after {};
    ASSERT_EQ(::stat(path.c_str(), &after), 0);
    EXPECT_EQ(fs_.ReadFile(path), c.code == 0 ? "new" : "old");
    EXPECT_EQ(after.st_uid, kOwner);
    EXPECT_EQ(after.st_gid, kShared);
    EXPECT_EQ(after.st_mode, before.st_mode);
    char value[16] = {};
    EXPECT_EQ(::getxattr(path.c_str(), "user.origin", value, sizeof value), 4);
    EXPECT_STREQ(value, "kept");
    std::string acl(64, '\0');
    const ssize_t n = ::getxattr(path.c_str(), "system.posix_acl_access", acl.data(), acl.size());
    EXPECT_EQ(n < 0 ? std::string() : acl.substr(0, static_cast<size_t>(n)), c.acl);
    EXPECT_EQ(Entries(), std::vector<std::string>{"list.txt"});
  }
}

// Without openat2 a folder's paths are walked one name at a time: what stays
// beneath works, and every link and ".." is refused, even one that would stay.
TEST_F(DiskFileSystemTest, FoldersWithoutOpenat2RefuseLinksAndDotDot) {
  ASSERT_EQ(::mkdir(Path("sub").c_str(), 0755), 0);
  Write(Path("sub/list.txt"), "list");
  Write(Path("secret.txt"), "secret");
  ASSERT_EQ(::symlink("sub/list.txt", Path("in.txt").c_str()), 0);
  ASSERT_EQ(::symlink("../secret.txt", Path("sub/out.txt").c_str()), 0);
  PretendNoOpenat2(true);
  {
    auto folder = OpenFolder(Path("sub"));
    EXPECT_EQ(folder->ReadFile("list.txt"), "list");
    {
      auto lock = folder->Lock("list.txt");
      folder->SaveFile("./list.txt", "new");
    }
    folder->SaveFile("made.txt", "made");
    EXPECT_TRUE(folder->FileExists("made.txt"));
    for (const char* path : {"out.txt", "../secret.txt", "./../secret.txt", "/etc/passwd"}) {
      SCOPED_TRACE(path);
      EXPECT_EQ(ErrorCodeOf([&] { folder->ReadFile(path); }), kErrorAccessDenied);
      EXPECT_EQ(ErrorCodeOf([&] { folder->SaveFile(path, "x"); }), kErrorAccessDenied);
    }
    auto top = OpenFolder(dir_);
    EXPECT_EQ(ErrorCodeOf([&] { top->ReadFile("in.txt"); }), kErrorAccessDenied);
    EXPECT_EQ(top->ReadFile("sub/list.txt"), "new");
  }
  PretendNoOpenat2(false);
  EXPECT_EQ(fs_.ReadFile(Path("secret.txt")), "secret");
  EXPECT_EQ(scratch_.Entries("sub"), (std::vector<std::string>{"list.txt", "made.txt", "out.txt"}));
}

// Only a run that may write the list takes its lock: a reader makes no lock file
// and holds nothing up. Where another user's file sits at the lock's name and
// cannot be removed, the lock goes to the next lock file and still excludes.
TEST_F(DiskFileSystemTest, OnlyWritersLockAndPlantedNamesDoNotStopThem) {
  if (::geteuid() != 0) GTEST_SKIP() << "running as other users needs root";
  constexpr uid_t kOwner = 1001, kNobody = 65534;
  ASSERT_EQ(::chmod(dir_.c_str(), 01777), 0);
  const std::string path = Path("list.txt");
  Write(path, "old");
  ASSERT_EQ(::chown(path.c_str(), kOwner, kOwner), 0);
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  EXPECT_EQ(InChild(
                [&] {
                  auto lock = DiskFileSystem().Lock(path);
                  return static_cast<int>(scratch_.Entries().size());
                },
                kNobody, {kNobody}),
            1);
  const std::string planted = LockFileOf(dir_, path);
  ASSERT_EQ(::mkdir(planted.c_str(), 0700), 0);
  ASSERT_EQ(::chown(planted.c_str(), kNobody, kNobody), 0);
  EXPECT_EQ(InChild(
                [&] {
                  FileSystem& fs = DiskFileSystem();
                  auto lock = fs.Lock(path);
                  fs.SaveFile(path, "new");
                  // A second lock, as another run would take it, must wait.
                  return ErrorCodeOf([&] { fs.Lock(path); });
                },
                kOwner, {kOwner}),
            kErrorSharingViolation);
  EXPECT_EQ(fs_.ReadFile(path), "new");
  EXPECT_EQ(TypeOf(planted), static_cast<mode_t>(S_IFDIR));
}

// The lock file opens for writing to exactly the list's writers; the journal reads
// to those of them that may also read the list, so no one reads a list through it
// who could not before.
TEST_F(DiskFileSystemTest, HelperFilesGrantOnlyWhatTheListGives) {
  constexpr uint32_t kUserObj = 1, kUser = 2, kGroupObj = 4, kMask = 0x10, kOther = 0x20;
  constexpr uint32_t kWriter = 1002, kWriteOnly = 1003, kReader = 1004, kAny = 0xffffffff;
  const std::string list_acl = AclValue({{kUserObj, 6, kAny},
                                         {kUser, 6, kWriter},
                                         {kUser, 2, kWriteOnly},
                                         {kUser, 4, kReader},
                                         {kGroupObj, 4, kAny},
                                         {kMask, 6, kAny},
                                         {kOther, 0, kAny}});
  Write(Path("list.txt"), "x");
  ASSERT_EQ(::chmod(Path("list.txt").c_str(), 0640), 0);
  ASSERT_EQ(::setxattr(Path("list.txt").c_str(), "system.posix_acl_access", list_acl.data(),
                       list_acl.size(), 0),
            0);
  struct stat list {};
  ASSERT_EQ(::stat(Path("list.txt").c_str(), &list), 0);
  const auto granted = [&](unsigned perm) {
    Write(Path("helper"), "");
    const int fd = ::open(Path("helper").c_str(), O_RDWR);
    posix::GrantToWritersOf(fd, list, list_acl, perm);
    const std::string acl = posix::AccessAcl(fd);
    ::close(fd);
    ::unlink(Path("helper").c_str());
    return acl;
  };
  // The list's owner is this run, so only the named users appear by name; those
  // the list gives less keep an entry that gives nothing (not the others' rights).
  EXPECT_EQ(granted(4), AclValue({{kUserObj, 4, kAny},
                                  {kUser, 4, kWriter},
                                  {kUser, 0, kWriteOnly},
                                  {kUser, 0, kReader},
                                  {kGroupObj, 0, kAny},
                                  {kMask, 4, kAny},
                                  {kOther, 0, kAny}}));
  EXPECT_EQ(granted(2), AclValue({{kUserObj, 2, kAny},
                                  {kUser, 2, kWriter},
                                  {kUser, 2, kWriteOnly},
                                  {kUser, 0, kReader},
                                  {kGroupObj, 0, kAny},
                                  {kMask, 2, kAny},
                                  {kOther, 0, kAny}}));
  EXPECT_EQ(granted(6), AclValue({{kUserObj, 6, kAny},
                                  {kUser, 6, kWriter},
                                  {kUser, 2, kWriteOnly},
                                  {kUser, 0, kReader},
                                  {kGroupObj, 0, kAny},
                                  {kMask, 6, kAny},
                                  {kOther, 0, kAny}}));
}

// Only "not there" is "missing": a file in a folder this run may not search is an
// error, so that no command starts a fresh list over one it could not see.
// Recovery follows a list's record only to a lock file of that list, and tidying
// removes only named files of the new list it creates: a name of anything else is
// never touched.
TEST(HelperNames, OnlyTheirOwnFilesAreTaken) {
  struct stat list {};
  list.st_ino = 0x2a;
  const struct {
    const char* name;
    bool lock_of_list;
  } locks[] = {
      {".flashtool-801-2a.lock", true},      {".flashtool-2e-2a.lock.3", true},
      {".flashtool-801-12a.lock", false},    {".flashtool-801-2ab.lock", false},
      {".flashtool--2a.lock", false},        {".flashtool-8x1-2a.lock", false},
      {".flashtool-801-2a.lock.tmp", false}, {".flashtool-name-2a.lock", false},
      {"x.flashtool-801-2a.lock", false},    {".flashtool-801-2a.tmp", false},
  };
  for (const auto& c : locks)
    EXPECT_EQ(posix::NamedAfterInode(c.name, list), c.lock_of_list) << c.name;
  const struct {
    const char* entry;
    bool temp_of_new_list;
  } temps[] = {
      {".hs.txt.123-0.flashtool-tmp", true},    {".hs.txt.1-22.flashtool-tmp", true},
      {".hs.txt.flashtool-tmp", false},         {".hs.txt.x1-0.flashtool-tmp", false},
      {".hs.txt.old.1-0.flashtool-tmp", false}, {".hs2.txt.1-0.flashtool-tmp", false},
      {"hs.txt.1-0.flashtool-tmp", false},      {".hs.txt.1-0.flashtool-lock", false},
  };
  for (const auto& c : temps)
    EXPECT_EQ(posix::IsNewFileOf(c.entry, "hs.txt"), c.temp_of_new_list) << c.entry;
}

TEST_F(DiskFileSystemTest, ExistenceInAFolderThatCannotBeSearchedIsAnError) {
  constexpr uid_t kNobody = 65534;
  const bool root = ::geteuid() == 0;
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(Path("closed").c_str(), 0755), 0);
  Write(Path("closed/list.txt"), "x");
  ASSERT_EQ(::chmod(Path("closed").c_str(), 0), 0);
  const std::string path = Path("closed/list.txt");
  EXPECT_EQ(InChild([&] { return ErrorCodeOf([&] { DiskFileSystem().FileExists(path); }); },
                    root ? kNobody : static_cast<uid_t>(-1), {kNobody}),
            kErrorAccessDenied);
  ASSERT_EQ(::chmod(Path("closed").c_str(), 0755), 0);
}

}  // namespace
}  // namespace flashtool
