#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/errors.h"
#include "platform/files.h"
#include "platform/files_win32_internal.h"
#include "platform/win32_text.h"

// A folder held open on Windows, for the HTTP host. Windows XP has no handle-relative
// open, so the folder and every folder on the way to a file are held open without
// FILE_SHARE_DELETE while the file is used: on Windows none of them can be renamed,
// deleted or put elsewhere meanwhile. A folder on the way that is a reparse point (a
// junction or a symbolic link, which may lead anywhere) is refused, and so is a file
// that is one. Then the file opened is judged by what the system says it is: the
// folder at the held path must still be the one held (under wine, which does not
// keep Unix programs from renaming it, it may not be), and the opened file's own
// system path, every link followed (a Unix symbolic link under wine too) and every
// short name as the system keeps it, must lie beneath it (FileError 5 otherwise).
// Paths go to the system in their \\?\ form: no name is taken for a device (CON, NUL)
// and there is no MAX_PATH limit. Every function used exists on Windows XP.

namespace flashtool {
namespace {

using win32::Handle;
using win32::ThrowError;

// Share modes that let others read and write, but not rename or delete.
constexpr DWORD kShareAllButDelete = FILE_SHARE_READ | FILE_SHARE_WRITE;
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// An existing folder (or file), opened for reading without following a reparse point
// at its end. Read access takes part in share-mode checks, which attribute access
// alone would not.
Handle OpenFolderNoFollow(const std::wstring& path) {
  return Handle(CreateFileW(path.c_str(), GENERIC_READ, kShareAllButDelete, nullptr, OPEN_EXISTING,
                            FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
}

// The names of `path` from the folder down. An absolute path, a drive or stream
// (":"), or ".." above the folder leaves it (error 5); a name that Windows would
// shorten (a trailing dot or blank) or that it cannot hold is not a name it can make
// (error 123).
std::vector<std::wstring> NamesBeneath(const std::string& path) {
  if (!path.empty() && (path.front() == '/' || path.front() == '\\')) {
    ThrowError(ERROR_ACCESS_DENIED);
  }
  if (path.find(':') != std::string::npos) ThrowError(ERROR_ACCESS_DENIED);
  std::vector<std::wstring> names;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find_first_of("/\\", start);
    if (end == std::string::npos) end = path.size();
    const std::string name = path.substr(start, end - start);
    start = end + 1;
    if (name.empty() || name == ".") continue;
    if (name == "..") {
      if (names.empty()) ThrowError(ERROR_ACCESS_DENIED);
      names.pop_back();
      continue;
    }
    if (name.back() == '.' || name.back() == ' ' ||
        std::any_of(name.begin(), name.end(), [](char c) {
          return static_cast<unsigned char>(c) < 32 ||
                 std::string_view("<>\"|?*").find(c) != std::string_view::npos;
        })) {
      ThrowError(ERROR_INVALID_NAME);
    }
    names.push_back(Widen(CP_UTF8, name));
  }
  return names;
}

// A path beneath the folder, checked, with the folders on its way held.
struct Beneath {
  std::vector<Handle> held;
  std::wstring wide;
};

class Win32ReadableFile : public ReadableFile {
 public:
  Win32ReadableFile(Handle handle, const BY_HANDLE_FILE_INFORMATION& info, std::string name)
      : handle_(std::move(handle)),
        size_((std::uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow),
        name_(std::move(name)) {
    char text[96];
    std::snprintf(text, sizeof text, "%lx-%lx%08lx-%llx-%lx%08lx",
                  static_cast<unsigned long>(info.dwVolumeSerialNumber),
                  static_cast<unsigned long>(info.nFileIndexHigh),
                  static_cast<unsigned long>(info.nFileIndexLow),
                  static_cast<unsigned long long>(size_),
                  static_cast<unsigned long>(info.ftLastWriteTime.dwHighDateTime),
                  static_cast<unsigned long>(info.ftLastWriteTime.dwLowDateTime));
    version_ = text;
  }
  std::uint64_t Size() const override { return size_; }
  std::string FinalName() const override { return name_; }
  std::string Version() const override { return version_; }
  size_t Read(char* buffer, size_t n) override {
    DWORD got = 0;
    const DWORD want = static_cast<DWORD>(std::min<size_t>(n, 1u << 30));
    if (!::ReadFile(handle_.get(), buffer, want, &got, nullptr)) ThrowError(GetLastError());
    return got;
  }

 private:
  Handle handle_;
  std::uint64_t size_;
  std::string name_;
  std::string version_;
};

class Win32Folder;

// A list opened once for a run that changes it: the file is held open without
// FILE_SHARE_DELETE from its check to the run's end, so that it keeps its name and
// no other file can be put there meanwhile, and is read and saved by that name.
class Win32OpenedList : public OpenedList {
 public:
  Win32OpenedList(const Win32Folder& folder, Beneath file, Deadline deadline);
  bool Exists() const override { return held_.valid(); }
  std::uint64_t Size() const override { return held_.valid() ? win32::SizeOf(held_.get()) : 0; }
  std::string Read(size_t line_limit) override;
  void Save(std::span<const std::string_view> parts) override;

 private:
  void Hold();

  const Win32Folder& folder_;
  Beneath file_;
  Deadline deadline_;
  std::unique_ptr<FileLock> lock_;
  Handle held_;
};

class Win32Folder : public Folder {
 public:
  Win32Folder(Handle handle, std::wstring root)
      : handle_(std::move(handle)), root_(std::move(root)) {}

  bool FileExists(const std::string& path) override {
    Beneath file;
    bool exists = false;
    try {
      file = Resolve(path);
      exists = win32::Exists(file.wide);
    } catch (const FileError& e) {
      // A folder on the way that is missing, or a file, leaves nothing there.
      if (e.code() == ERROR_PATH_NOT_FOUND) return false;
      throw;
    }
    if (exists) OpenChecked(file, FILE_READ_ATTRIBUTES);
    return exists;
  }

  std::string ReadFile(const std::string& path, size_t /*line_limit*/) override {
    const Beneath file = Resolve(path);
    const win32::WaitsUntil waits(locks_.For(file.wide));
    return win32::ReadWhole(file.wide, Check());
  }

  void SaveFile(const std::string& path, std::span<const std::string_view> parts) override {
    const Beneath file = Resolve(path);
    const win32::WaitsUntil waits(locks_.For(file.wide));
    win32::Save(file.wide, parts, Check());
  }

  std::unique_ptr<FileLock> Lock(const std::string& path, Deadline deadline) override {
    Beneath file;
    try {
      file = Resolve(path);
    } catch (const FileError& e) {
      // As on the disk: nothing can hold it, and the save reports what is wrong.
      if (e.code() == ERROR_PATH_NOT_FOUND) return std::make_unique<FileLock>();
      throw;
    }
    return locks_.Keep(file.wide, win32::LockAndRecover(file.wide, Check(), deadline), deadline);
  }

  std::unique_ptr<OpenedList> OpenList(const std::string& path, Deadline deadline) override {
    return std::make_unique<Win32OpenedList>(*this, Resolve(path), deadline);
  }

  std::unique_ptr<ReadableFile> OpenForReading(const std::string& path) override {
    Handle handle = OpenChecked(Resolve(path), GENERIC_READ);
    if (GetFileType(handle.get()) != FILE_TYPE_DISK) ThrowError(ERROR_ACCESS_DENIED);
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(handle.get(), &info)) ThrowError(GetLastError());
    std::string name = win32::FinalNameOf(handle.get());
    return std::make_unique<Win32ReadableFile>(std::move(handle), info, std::move(name));
  }

  std::string FinalName(const std::string& path) override {
    const Handle handle = OpenChecked(Resolve(path), FILE_READ_ATTRIBUTES);
    return win32::FinalNameOf(handle.get());
  }

  std::vector<std::string> List() override {
    CheckHeldFolderIsAtItsPath();
    WIN32_FIND_DATAW found;
    const HANDLE search = FindFirstFileW((root_ + L"\\*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) ThrowError(GetLastError());
    std::vector<std::string> names;
    do {
      const std::wstring_view name = found.cFileName;
      if (name != L"." && name != L"..") names.push_back(Narrow(CP_UTF8, name));
    } while (FindNextFileW(search, &found));
    FindClose(search);
    return names;
  }

 private:
  friend class Win32OpenedList;

  // The folder at the held path, when it is the one held (held meanwhile);
  // FileError 5 otherwise.
  Handle CheckHeldFolderIsAtItsPath() const {
    Handle now(CreateFileW((root_ + L"\\").c_str(), GENERIC_READ, kShareAllButDelete, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    win32::FileId held, found;
    if (!now.valid() || !win32::IdOf(handle_.get(), held) || !win32::IdOf(now.get(), found) ||
        !(held == found)) {
      ThrowError(ERROR_ACCESS_DENIED);
    }
    return now;
  }

  // Throws FileError 5 unless the file open as `file` lies beneath the folder held.
  void CheckReach(HANDLE file) const {
    const Handle folder = CheckHeldFolderIsAtItsPath();
    if (!win32::IsBeneath(win32::SystemPathOf(file), win32::SystemPathOf(folder.get()))) {
      ThrowError(ERROR_ACCESS_DENIED);
    }
  }

  win32::ReachCheck Check() const {
    return [this](win32::NativeHandle file) { CheckReach(file); };
  }

  // The regular file at `file`, opened for `access` and checked: a folder, a reparse
  // point or a device is refused (5), and so is a file outside the folder held.
  Handle OpenChecked(const Beneath& file, DWORD access) const {
    // Without FILE_FLAG_BACKUP_SEMANTICS a folder cannot be opened (error 5).
    Handle handle(CreateFileW(file.wide.c_str(), access, kShareAll, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    if (!handle.valid()) ThrowError(GetLastError());
    if (win32::AttributesOf(handle.get()) &
        (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE)) {
      ThrowError(ERROR_ACCESS_DENIED);
    }
    CheckReach(handle.get());
    return handle;
  }

  Beneath Resolve(const std::string& path) const {
    const std::vector<std::wstring> names = NamesBeneath(path);
    Beneath out;
    out.wide = root_;
    // Each folder on the way must lie beneath the one held (under wine a Unix symbolic
    // link to a folder is no reparse point).
    std::wstring root_path;
    if (names.size() > 1) root_path = win32::SystemPathOf(CheckHeldFolderIsAtItsPath().get());
    for (size_t i = 0; i + 1 < names.size(); ++i) {
      out.wide += L'\\';
      out.wide += names[i];
      Handle folder = OpenFolderNoFollow(out.wide);
      if (!folder.valid()) {
        const DWORD error = GetLastError();
        ThrowError(error == ERROR_FILE_NOT_FOUND ? ERROR_PATH_NOT_FOUND : error);
      }
      const DWORD attributes = win32::AttributesOf(folder.get());
      if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) ThrowError(ERROR_ACCESS_DENIED);
      if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) ThrowError(ERROR_PATH_NOT_FOUND);
      if (!win32::IsBeneath(win32::SystemPathOf(folder.get()), root_path)) {
        ThrowError(ERROR_ACCESS_DENIED);
      }
      out.held.push_back(std::move(folder));
    }
    if (names.empty()) {
      // The folder itself; without the separator "\\?\C:" would be the volume.
      out.wide += L'\\';
    } else {
      out.wide += L'\\';
      out.wide += names.back();
      // The file itself may be missing; where it is a reparse point it is refused.
      const Handle file(
          CreateFileW(out.wide.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                      FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
      if (file.valid() && (win32::AttributesOf(file.get()) & FILE_ATTRIBUTE_REPARSE_POINT)) {
        ThrowError(ERROR_ACCESS_DENIED);
      }
    }
    return out;
  }

  Handle handle_;
  std::wstring root_;
  win32::LockDeadlines locks_;
};

Win32OpenedList::Win32OpenedList(const Win32Folder& folder, Beneath file, Deadline deadline)
    : folder_(folder), file_(std::move(file)), deadline_(deadline) {
  // A killed save's journal is finished or dropped before the list is opened and
  // read, as on the command line.
  lock_ = win32::LockAndRecover(file_.wide, folder_.Check(), deadline_);
  Hold();
}

// Opens the file at the name, if any, and keeps it: only a regular file beneath the
// folder with this one name is a list a run may change.
void Win32OpenedList::Hold() {
  Handle handle(CreateFileW(file_.wide.c_str(), GENERIC_READ, kShareAllButDelete, nullptr,
                            OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!handle.valid()) {
    const DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND) return;
    ThrowError(error);
  }
  const DWORD attributes = win32::AttributesOf(handle.get());
  if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    throw FileError(ERROR_ACCESS_DENIED, "it is a link; a list is changed only by its own name");
  }
  if ((attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) ||
      GetFileType(handle.get()) != FILE_TYPE_DISK) {
    ThrowError(ERROR_ACCESS_DENIED);
  }
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(handle.get(), &info)) ThrowError(GetLastError());
  if (info.nNumberOfLinks > 1) {
    throw FileError(ERROR_ACCESS_DENIED,
                    "it has " + std::to_string(info.nNumberOfLinks) +
                        " names (hard links); a list is changed only where it has one");
  }
  folder_.CheckReach(handle.get());
  // Under wine a Unix symbolic link is no reparse point: the file it reaches must
  // still end as the name asked for does.
  const std::wstring reached = Widen(CP_UTF8, win32::FinalNameOf(handle.get()));
  const std::wstring& asked = file_.wide;
  const auto extension = [](const std::wstring& name) {
    const size_t dot = name.find_last_of(L".\\");
    std::wstring out = dot == std::wstring::npos || name[dot] != L'.' ? L"" : name.substr(dot);
    for (wchar_t& c : out) c = static_cast<wchar_t>(c >= L'A' && c <= L'Z' ? c + 32 : c);
    return out;
  };
  if (extension(reached) != extension(asked)) {
    throw FileError(ERROR_ACCESS_DENIED, "it is a link; a list is changed only by its own name");
  }
  held_ = std::move(handle);
}

std::string Win32OpenedList::Read(size_t /*line_limit*/) {
  if (!held_.valid()) ThrowError(ERROR_FILE_NOT_FOUND);
  const win32::WaitsUntil waits(deadline_);
  return win32::ReadWhole(file_.wide, folder_.Check());
}

void Win32OpenedList::Save(std::span<const std::string_view> parts) {
  const bool existed = held_.valid();
  // A file made at the name since (another run's) is not this run's to write: the
  // command starts over on it.
  if (!existed && GetFileAttributesW(file_.wide.c_str()) != INVALID_FILE_ATTRIBUTES) {
    throw FileAppeared();
  }
  const win32::WaitsUntil waits(deadline_);
  win32::Save(file_.wide, parts, folder_.Check());
  if (!existed) Hold();
}

}  // namespace

std::unique_ptr<Folder> OpenFolder(const std::string& folder) {
  std::wstring root = win32::LongForm(win32::FullPath(Widen(CP_UTF8, folder)));
  // "\\?\C:\" keeps its separator; any other trailing one goes.
  while (root.size() > 7 && root.back() == L'\\') root.pop_back();
  // The folder itself may be reached through a junction: what is held is its target.
  Handle handle(CreateFileW(root.c_str(), GENERIC_READ, kShareAllButDelete, nullptr, OPEN_EXISTING,
                            FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!handle.valid()) ThrowError(GetLastError());
  if (!(win32::AttributesOf(handle.get()) & FILE_ATTRIBUTE_DIRECTORY)) {
    ThrowError(ERROR_PATH_NOT_FOUND);
  }
  if (root.back() == L'\\') root.pop_back();
  return std::make_unique<Win32Folder>(std::move(handle), std::move(root));
}

}  // namespace flashtool
