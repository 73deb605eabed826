/*
 * Runs the Folder that OpenFolder returns against a real directory tree, checking what it reads,
 * saves and refuses. The fixture builds a fresh tree for each of its tests and removes it
 * afterwards; a test adds the files or links it needs and calls Open for the Folder under test.
 * Results are checked from outside as well, through DiskFileSystem or plain Win32 calls, so a save
 * that went astray shows on the disk. The last test uses no fixture and works on a folder prepared
 * beforehand.
 */
#include <gtest/gtest.h>
#include <windows.h>
// After windows.h, which it needs.
#include <winioctl.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/errors.h"
#include "platform/files.h"
#include "platform/win32_text.h"
#include "testing/error_code.h"

namespace flashtool {
namespace {

// Each test works in a scratch folder of its own, with the served folder "site" in it
// and a file outside that no request may reach.
class FolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    wchar_t temp[MAX_PATH + 1];
    const DWORD n = GetTempPathW(MAX_PATH + 1, temp);
    ASSERT_GT(n, 0u);
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // Process id and test name together keep test processes running at the same time out of each
    // other's folders.
    scratch_ = std::wstring(temp) + L"flashtool-folder-" + std::to_wstring(GetCurrentProcessId()) +
               L"-" + Widen(CP_UTF8, info->name());
    // A run that was killed may have left a folder under the same name, and CreateDirectoryW fails
    // on one that exists.
    RemoveTree(scratch_);
    ASSERT_TRUE(CreateDirectoryW(scratch_.c_str(), nullptr)) << GetLastError();
    ASSERT_TRUE(CreateDirectoryW(Site().c_str(), nullptr)) << GetLastError();
    ASSERT_TRUE(CreateDirectoryW((Site() + L"\\sub").c_str(), nullptr)) << GetLastError();
    Write(scratch_ + L"\\secret.txt", "secret");
    Write(Site() + L"\\hs.txt", "list");
  }
  void TearDown() override {
    // The open Folder keeps its directory from being moved, as TheHeldFolderCannotBeMovedAway
    // shows, so it is let go before the tree is removed.
    folder_.reset();
    RemoveTree(scratch_);
  }

  std::wstring Site() const { return scratch_ + L"\\site"; }
  // The reference is good until folder_ is reset or Open is called again.
  Folder& Open() {
    folder_ = OpenFolder(Narrow(CP_UTF8, Site()));
    return *folder_;
  }

  // A failed assertion here returns from Write alone; the calling test is marked failed but runs
  // on.
  static void Write(const std::wstring& path, const std::string& content) {
    const HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE) << GetLastError();
    DWORD written = 0;
    WriteFile(file, content.data(), static_cast<DWORD>(content.size()), &written, nullptr);
    CloseHandle(file);
  }

  static std::string ReadAll(ReadableFile& file) {
    std::string content;
    // Kept tiny so that content arrives in several pieces: the 12 bytes of "FWS and more" need at
    // least four reads, and a read of 0 bytes ends the loop.
    char buffer[3];
    while (const size_t n = file.Read(buffer, sizeof buffer)) content.append(buffer, n);
    return content;
  }

  // Removes children before their folder, and takes a missing path as done. A reparse point is
  // removed itself and never entered: the junction "out" leads back to scratch_, so following it
  // would go round in circles.
  static void RemoveTree(const std::wstring& path) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return;
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) && !(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
      WIN32_FIND_DATAW found;
      const HANDLE search = FindFirstFileW((path + L"\\*").c_str(), &found);
      if (search != INVALID_HANDLE_VALUE) {
        do {
          const std::wstring name = found.cFileName;
          if (name != L"." && name != L"..") RemoveTree(path + L"\\" + name);
        } while (FindNextFileW(search, &found));
        // The search holds the folder open, so it is closed before the folder is removed.
        FindClose(search);
      }
    }
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
      RemoveDirectoryW(path.c_str());
    } else {
      // DeleteFileW refuses a read-only file, so the attributes are cleared first.
      SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
      DeleteFileW(path.c_str());
    }
  }

  // A junction at `link` to the folder `target` (a full path); false where the file
  // system cannot make one.
  static bool MakeJunction(const std::wstring& link, const std::wstring& target) {
    if (!CreateDirectoryW(link.c_str(), nullptr)) return false;
    // Backup semantics are what let CreateFileW open a directory; the reparse flag opens the link
    // itself and not what it leads to.
    const HANDLE handle =
        CreateFileW(link.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                    FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return false;
    // REPARSE_DATA_BUFFER's mount point form: tag, data length, reserved, then the
    // substitute and print names' offsets and lengths, then both names.
    const std::wstring substitute = L"\\??\\" + target;
    const auto bytes = [](const std::wstring& s) { return static_cast<WORD>(s.size() * 2); };
    // Counts the 8 bytes of name offsets and lengths, then both names with a 2-byte terminator
    // each. For the target C:\t the substitute name takes 16 bytes and the print name 8, so data
    // is 8 + 16 + 2 + 8 + 2 = 36 and the buffer, with the 8 bytes before it, 44.
    const WORD data = static_cast<WORD>(8 + bytes(substitute) + 2 + bytes(target) + 2);
    // The zero fill also supplies both terminators, which no copy below writes.
    std::vector<char> buffer(8 + data, '\0');
    const DWORD tag = IO_REPARSE_TAG_MOUNT_POINT;
    // Name offsets count from byte 16, where the names begin. With C:\t the substitute name has
    // offset 0 and length 16, the print name offset 18 and length 8.
    const WORD header[6] = {
        data, 0, 0, bytes(substitute), static_cast<WORD>(bytes(substitute) + 2), bytes(target)};
    std::memcpy(buffer.data(), &tag, 4);
    std::memcpy(buffer.data() + 4, header, sizeof header);
    std::memcpy(buffer.data() + 16, substitute.data(), bytes(substitute));
    std::memcpy(buffer.data() + 16 + bytes(substitute) + 2, target.data(), bytes(target));
    DWORD returned = 0;
    const bool made =
        DeviceIoControl(handle, FSCTL_SET_REPARSE_POINT, buffer.data(),
                        static_cast<DWORD>(buffer.size()), nullptr, 0, &returned, nullptr);
    CloseHandle(handle);
    return made;
  }

  std::wstring scratch_;
  // Null until a test calls Open.
  std::unique_ptr<Folder> folder_;
};

TEST_F(FolderTest, FilesBeneathWorkAsOnTheDisk) {
  Folder& folder = Open();
  EXPECT_TRUE(folder.FileExists("hs.txt"));
  EXPECT_FALSE(folder.FileExists("sub"));
  EXPECT_EQ(folder.ReadFile("hs.txt"), "list");
  {
    // The lock lasts to the end of this block, so the reads below happen after it is released.
    const auto lock = folder.Lock("sub/new.txt");
    folder.SaveFile("sub/new.txt", "new\r\n");
  }
  EXPECT_EQ(DiskFileSystem().ReadFile(Narrow(CP_UTF8, Site() + L"\\sub\\new.txt")), "new\r\n");
  EXPECT_EQ(folder.ReadFile("sub\\new.txt"), "new\r\n");
  // A ".." is accepted as long as the path never climbs above the folder; here it only steps back
  // out of "sub".
  EXPECT_EQ(folder.ReadFile("./sub//../sub/new.txt"), "new\r\n");

  Write(Site() + L"\\movie.swf", "FWS and more");
  const auto file = folder.OpenForReading("movie.swf");
  EXPECT_EQ(file->Size(), 12u);
  EXPECT_EQ(ReadAll(*file), "FWS and more");
}

// A name as long as a name can be is saved beneath the folder too, a path past
// MAX_PATH with it.
TEST_F(FolderTest, TheLongestNamesAreSaved) {
  Folder& folder = Open();
  // 251 + 4 = 255 characters, the longest a single name can be on NTFS.
  const std::string name = std::string(251, 'n') + ".txt";
  // The first round creates the file, the second replaces content that is already there.
  for (const char* content : {"new", "saved again"}) {
    const auto lock = folder.Lock("sub/" + name);
    folder.SaveFile("sub/" + name, content);
  }
  EXPECT_EQ(folder.ReadFile("sub/" + name), "saved again");
  const std::wstring path = L"\\\\?\\" + Site() + L"\\sub\\" + Widen(CP_UTF8, name);
  WIN32_FIND_DATAW found;
  const HANDLE search = FindFirstFileW((L"\\\\?\\" + Site() + L"\\sub\\*").c_str(), &found);
  ASSERT_NE(search, INVALID_HANDLE_VALUE);
  std::vector<std::wstring> names;
  do {
    if (found.cFileName[0] != L'.') names.push_back(found.cFileName);
  } while (FindNextFileW(search, &found));
  FindClose(search);
  // The saved file must be the only entry, so saving may leave no helper file beside it.
  EXPECT_EQ(names, std::vector<std::wstring>{Widen(CP_UTF8, name)});
  ASSERT_TRUE(DeleteFileW(path.c_str())) << GetLastError();
}

TEST_F(FolderTest, PathsThatLeaveTheFolderAreRefused) {
  Folder& folder = Open();
  // Paths that lead out, start at a root or drive, or name a stream give access denied; names that
  // end in a dot or space or hold a forbidden character give invalid name.
  const struct {
    std::string path;
    int code;
  } kCases[] = {
      {"../secret.txt", kErrorAccessDenied},
      {"sub/../../secret.txt", kErrorAccessDenied},
      {"/secret.txt", kErrorAccessDenied},
      {"\\secret.txt", kErrorAccessDenied},
      {Narrow(CP_UTF8, scratch_) + "\\secret.txt", kErrorAccessDenied},
      {"C:secret.txt", kErrorAccessDenied},
      {"hs.txt:stream", kErrorAccessDenied},
      {"hs.txt.", kErrorInvalidName},
      {"hs.txt ", kErrorInvalidName},
      {"sub./hs.txt", kErrorInvalidName},
      {"h<s.txt", kErrorInvalidName},
      {"h|s.txt", kErrorInvalidName},
      {"h?.txt", kErrorInvalidName},
      {"h*.txt", kErrorInvalidName},
      {"h\"s.txt", kErrorInvalidName},
      {"h\ts.txt", kErrorInvalidName},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(ErrorCodeOf([&] { folder.ReadFile(c.path); }), c.code);
    EXPECT_EQ(ErrorCodeOf([&] { folder.SaveFile(c.path, "x"); }), c.code);
    EXPECT_EQ(ErrorCodeOf([&] { folder.OpenForReading(c.path); }), c.code);
    EXPECT_EQ(ErrorCodeOf([&] { folder.FileExists(c.path); }), c.code);
    EXPECT_EQ(ErrorCodeOf([&] { folder.FinalName(c.path); }), c.code);
    EXPECT_EQ(ErrorCodeOf([&] { folder.Lock(c.path); }), c.code);
  }
  // A SaveFile that got through would have left "x" here.
  EXPECT_EQ(DiskFileSystem().ReadFile(Narrow(CP_UTF8, scratch_ + L"\\secret.txt")), "secret");
}

TEST_F(FolderTest, OnlyRegularFilesAreOpenedForReading) {
  Folder& folder = Open();
  // The empty path stands for the folder itself and is refused like "sub". Device names such as
  // NUL count as ordinary names, here of files that do not exist.
  const struct {
    std::string path;
    int code;
  } kCases[] = {
      {"sub", kErrorAccessDenied},          {"", kErrorAccessDenied},
      {"none.txt", kErrorFileNotFound},     {"none/x.txt", kErrorPathNotFound},
      {"hs.txt/x.txt", kErrorPathNotFound}, {"con.txt", kErrorFileNotFound},
      {"NUL", kErrorFileNotFound},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(ErrorCodeOf([&] { folder.OpenForReading(c.path); }), c.code);
  }
  // A missing parent, or a file used as one, is a plain false here, though OpenForReading reports
  // an error for the same paths.
  EXPECT_FALSE(folder.FileExists("none/x.txt"));
  EXPECT_FALSE(folder.FileExists("hs.txt/x.txt"));
}

TEST_F(FolderTest, TheHeldFolderCannotBeMovedAway) {
  Folder& folder = Open();
  const std::wstring moved = scratch_ + L"\\moved";
  EXPECT_FALSE(MoveFileW(Site().c_str(), moved.c_str()));
  EXPECT_EQ(folder.ReadFile("hs.txt"), "list");
  folder_.reset();
  // The same move now succeeds, which shows that only the open Folder prevented it.
  EXPECT_TRUE(MoveFileW(Site().c_str(), moved.c_str())) << GetLastError();
}

TEST_F(FolderTest, AJunctionLeadingOutIsRefused) {
  if (!MakeJunction(Site() + L"\\out", scratch_)) {
    GTEST_SKIP() << "no junctions here (error " << GetLastError() << ")";
  }
  Folder& folder = Open();
  EXPECT_EQ(ErrorCodeOf([&] { folder.ReadFile("out/secret.txt"); }), kErrorAccessDenied);
  EXPECT_EQ(ErrorCodeOf([&] { folder.SaveFile("out/secret.txt", "x"); }), kErrorAccessDenied);
  EXPECT_EQ(ErrorCodeOf([&] { folder.OpenForReading("out/secret.txt"); }), kErrorAccessDenied);
  EXPECT_EQ(ErrorCodeOf([&] { folder.OpenForReading("out"); }), kErrorAccessDenied);
  EXPECT_EQ(DiskFileSystem().ReadFile(Narrow(CP_UTF8, scratch_ + L"\\secret.txt")), "secret");
}

// A file is known by its own long name, however it was reached: by its short (8.3)
// name too, which must not make "notes.txt_old" look like a list.
TEST_F(FolderTest, FilesAreKnownByTheirOwnLongNames) {
  // Short names keep three letters of the extension, so this file's ends in .TXT.
  Write(Site() + L"\\notes.txt_old", "notes");
  // Nine letters before the dot are too many for 8.3, so this file gets a separate short name
  // where the volume makes them.
  Write(Site() + L"\\sub\\highscore.txt", "list");
  Folder& folder = Open();
  EXPECT_EQ(folder.FinalName("hs.txt"), "hs.txt");
  EXPECT_EQ(folder.FinalName("HS.TXT"), "hs.txt");
  // Only the last part of the path is given, without "sub".
  EXPECT_EQ(folder.OpenForReading("sub/highscore.txt")->FinalName(), "highscore.txt");
  const struct {
    std::string path;
    int code;
  } kRefused[] = {{"sub", kErrorAccessDenied},
                  {"none.txt", kErrorFileNotFound},
                  {"none/x.txt", kErrorPathNotFound}};
  for (const auto& c : kRefused) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(ErrorCodeOf([&] { folder.FinalName(c.path); }), c.code);
  }
  for (const std::wstring& name :
       {std::wstring(L"notes.txt_old"), std::wstring(L"sub\\highscore.txt")}) {
    WIN32_FIND_DATAW found;
    const HANDLE search = FindFirstFileW((Site() + L"\\" + name).c_str(), &found);
    ASSERT_NE(search, INVALID_HANDLE_VALUE);
    FindClose(search);
    const std::string long_name = Narrow(CP_UTF8, found.cFileName);
    const std::string short_name = Narrow(CP_UTF8, found.cAlternateFileName);
    if (short_name.empty() || short_name == long_name) continue;  // no 8.3 names here
    const std::string path =
        name.find(L'\\') != std::wstring::npos ? "sub/" + short_name : short_name;
    SCOPED_TRACE(path);
    EXPECT_EQ(folder.FinalName(path), long_name);
    EXPECT_EQ(folder.OpenForReading(path)->FinalName(), long_name);
  }
}

// Under wine, a Unix symbolic link is no reparse point: what the opened file is
// decides. tests/windows.sh prepares FLASHTOOL_TEST_LINKS: a folder "site" holding
// pw.txt -> /etc/passwd, out.txt -> ../secret.txt, up -> .., in.txt -> sub/list.txt,
// beside secret.txt.
TEST(UnixLinks, OnlyLinksThatStayInsideAreFollowed) {
  // Room for the longest value an environment variable can have, 32767 characters, and its
  // terminator.
  std::vector<wchar_t> buffer(32768);
  const DWORD n = GetEnvironmentVariableW(L"FLASHTOOL_TEST_LINKS", buffer.data(),
                                          static_cast<DWORD>(buffer.size()));
  if (n == 0) GTEST_SKIP() << "FLASHTOOL_TEST_LINKS names no prepared folder";
  const std::string links = Narrow(CP_UTF8, std::wstring(buffer.data(), n));
  const auto folder = OpenFolder(links + "\\site");
  for (const char* path : {"pw.txt", "out.txt", "up/secret.txt", "up/new.txt"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(ErrorCodeOf([&] { folder->ReadFile(path); }), kErrorAccessDenied);
    EXPECT_EQ(ErrorCodeOf([&] { folder->OpenForReading(path); }), kErrorAccessDenied);
    EXPECT_EQ(ErrorCodeOf([&] { folder->FinalName(path); }), kErrorAccessDenied);
    // Either the lock or the save may be the one to refuse.
    EXPECT_EQ(ErrorCodeOf([&] {
                auto lock = folder->Lock(path);
                folder->SaveFile(path, "changed");
              }),
              kErrorAccessDenied);
  }
  EXPECT_EQ(ErrorCodeOf([&] { folder->FileExists("pw.txt"); }), kErrorAccessDenied);
  EXPECT_EQ(DiskFileSystem().ReadFile(links + "\\secret.txt"), "secret");
  // "up/new.txt" did not exist before, so a save that followed the link would have created it
  // here.
  EXPECT_FALSE(DiskFileSystem().FileExists(links + "\\new.txt"));
  EXPECT_EQ(folder->ReadFile("in.txt"), "list");
  EXPECT_EQ(folder->FinalName("in.txt"), "list.txt");
  {
    auto lock = folder->Lock("in.txt");
    // The save goes through the link into sub/list.txt and stays there, so another run needs the
    // folder prepared again: the check above expects "list".
    folder->SaveFile("in.txt", "new");
  }
  EXPECT_EQ(folder->ReadFile("sub/list.txt"), "new");
}

}  // namespace
}  // namespace flashtool
