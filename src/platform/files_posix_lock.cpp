// The lock that serialises the runs changing one file: one lock per file (its
// device and inode; on a file system that keeps neither, its one name: KeyOf),
// whatever name a run reaches it by. Only a run that may write
// the file takes it, so a reader, however it ends, leaves nothing that holds up a
// writer. The protocol, with the save's, is written down at the top of
// files_posix_save.cpp.
#include <dirent.h>
#include <linux/fs.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <system_error>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "base/errors.h"
#include "platform/files_posix_internal.h"

namespace flashtool::posix {
namespace {

using Clock = std::chrono::steady_clock;

constexpr long kFuseMagic = 0x65735546;  // FUSE_SUPER_MAGIC

// Where no thread can block on what another run holds, it is looked at again after
// the pauses of base/deadline.h's Backoff, all with the one deadline TakeLock is
// given.

// Lock files beyond the first, used only where something no writer made holds the
// name before them and cannot be removed; past the last, the lock goes on the file.
constexpr int kSlots = 4;

struct flock WholeFileWriteLock() {
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  return lock;
}

// The lock files this process holds, by the file they lock: a save finds its
// journal there.
std::mutex held_mutex;
class HeldLock;
struct HeldFile {
  int fd;
  HeldLock* lock;
};
std::map<std::pair<dev_t, ino_t>, HeldFile> held_files;

// The file whose lock is taken, as this run finds it.
struct Target {
  bool exists = false;
  Fd file;  // open for reading and writing (for writing only where it may not be read)
  bool readable = false;
  struct stat st {};  // the file's status and ACL; for a new file, its folder's
  std::string acl;
  Fd dir;            // the folder holding the file's own name (through links)
  std::string name;  // that name
  FileKey key;       // what its lock file and journal are found by
  bool append_only = false;
};

// A lock file of the list that a killed run left, now held by this run, and its
// name: the recovery step reads its journal, then removes it.
struct Found {
  Fd fd;
  std::string name;
};

// Whether a helper file owned by `uid` is one a writer of the file made. Root, this
// run's user and the file's owner count; any other user only if the user database
// knows it and it may write the file (for a new file: its folder).
bool Trusted(uid_t uid, const Target& target) {
  return uid == 0 || uid == ::geteuid() || uid == target.st.st_uid ||
         MayWrite(uid, target.st, target.acl);
}

// Whether any process holds a lock on the file `st` (from /proc/locks); true where
// that cannot be told.
bool LockedByAnyone(const struct stat& st) {
  std::ifstream locks("/proc/locks");
  if (!locks) return true;
  char wanted[64];
  std::snprintf(wanted, sizeof wanted, " %02x:%02x:%llu ", major(st.st_dev), minor(st.st_dev),
                static_cast<unsigned long long>(st.st_ino));
  std::string line;
  while (std::getline(locks, line)) {
    if (line.find(wanted) != std::string::npos) return true;
  }
  return false;
}

enum class Slot {
  kHeld,        // `fd` holds the lock file's lock
  kBusy,        // another run holds it; `fd` is the one to wait on
  kUnopenable,  // a writer's lock file this run may not open, held: look again later
  kPlanted,     // something no writer made is at the name, and stays
  kRetry,       // the name changed meanwhile: look again
  kNoFolder,    // the folder takes no new files here
};

Slot LockOpenFile(int fd) {
  struct flock lock = WholeFileWriteLock();
  if (::fcntl(fd, F_OFD_SETLK, &lock) == 0) return Slot::kHeld;
  if (errno == EAGAIN || errno == EACCES || errno == EINTR) return Slot::kBusy;
  throw FileError(kErrorAccessDenied);
}

// Removes what stands at `name` where the folder allows: kRetry when it is gone,
// kPlanted when it stays.
Slot RemovePlanted(int dir, const std::string& name, const struct stat& st) {
  if (::unlinkat(dir, name.c_str(), S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0) == 0 ||
      errno == ENOENT) {
    return Slot::kRetry;
  }
  return Slot::kPlanted;
}

// The permission bits a lock file starts with where it cannot be made unnamed: the
// list's write bits, read with them where the list is read.
mode_t StartMode(const Target& target) {
  mode_t mode = 0;
  for (int shift : {6, 3, 0}) {
    const mode_t bits = (target.st.st_mode >> shift) & 6;
    if ((bits & 2) != 0) mode |= bits << shift;
  }
  return mode | S_IRUSR | S_IWUSR;
}

// A new lock file, complete before it has its name: unnamed (O_TMPFILE), given its
// owner, group, mode and ACL, locked, then linked in. Where the file system has no
// unnamed files or there is no /proc, created at its name with the right bits at
// once. Returns the descriptor, or -1 with errno (EEXIST: a file has the name).
int CreateLockFile(int dir, const std::string& name, const Target& target) {
#ifdef O_TMPFILE
  Fd unnamed(::openat(dir, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0));
  if (unnamed.get() >= 0) {
    GrantToWritersOf(unnamed.get(), target.st, target.acl, 6);
    struct flock lock = WholeFileWriteLock();
    if (::fcntl(unnamed.get(), F_OFD_SETLK, &lock) != 0) return -1;
    const std::string proc = "/proc/self/fd/" + std::to_string(unnamed.get());
    if (::linkat(AT_FDCWD, proc.c_str(), dir, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
      return unnamed.Release();
    }
    if (errno != ENOENT) return -1;  // ENOENT: no /proc
  } else if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
    return -1;
  }
#endif
  Fd fd(::openat(dir, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                 StartMode(target)));
  if (fd.get() < 0) return -1;
  GrantToWritersOf(fd.get(), target.st, target.acl, 6);
  return fd.Release();
}

// One try at the lock file `name`.
Slot TrySlot(int dir, const std::string& name, const Target& target, Fd& fd) {
  fd.Attach(CreateLockFile(dir, name, target));
  // Made at its name where the file system has no unnamed files (FUSE): another run
  // may open and lock it before its maker does, which then waits for that one.
  if (fd.get() >= 0) return LockOpenFile(fd.get());
  if (errno != EEXIST) {
    if (errno == EACCES || errno == EPERM || errno == EROFS) return Slot::kNoFolder;
    return Slot::kNoFolder;
  }
  struct stat st {};
  fd.Attach(::openat(dir, name.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0 && errno == EACCES) {
    fd.Attach(
        ::openat(dir, name.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  }
  if (fd.get() >= 0) {
    if (::fstat(fd.get(), &st) != 0) return Slot::kRetry;
    if (S_ISREG(st.st_mode) && st.st_nlink == 1 && Trusted(st.st_uid, target)) {
      return LockOpenFile(fd.get());
    }
    fd.Reset();
    return RemovePlanted(dir, name, st);
  }
  const int err = errno;
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return Slot::kRetry;
  if ((err == EACCES || err == EPERM) && S_ISREG(st.st_mode) && Trusted(st.st_uid, target)) {
    // A writer's lock file this run may not open (a file system without ACLs):
    // waited for while it is held; one no one holds was left by a killed run.
    if (LockedByAnyone(st)) return Slot::kUnopenable;
  }
  return RemovePlanted(dir, name, st);
}

std::string SlotName(const std::string& base, int slot) {
  return slot == 0 ? base : base + "." + std::to_string(slot);
}

// The signal that ends a wait given up: its handler does nothing, and it is
// installed without SA_RESTART, so a thread blocked in F_OFD_SETLKW returns EINTR.
// It is only ever sent to a waiting thread of our own.
int WakeSignal() { return SIGRTMIN + 2; }

void NoteWake(int) {}

std::once_flag wake_handler_installed;

void InstallWakeHandler() {
  std::call_once(wake_handler_installed, [] {
    struct sigaction action {};
    action.sa_handler = NoteWake;
    sigemptyset(&action.sa_mask);
    ::sigaction(WakeSignal(), &action, nullptr);
  });
}

// Waits for the lock on an open file in a thread of its own, blocked in
// F_OFD_SETLKW, so that the kernel hands the lock over the moment its holder lets
// go or dies; the run waits for that thread only until its deadline, so threads of
// a host program can wait side by side. A wait given up at the deadline is
// interrupted with WakeSignal and joined: it leaves no thread and no descriptor.
class LockWait {
 public:
  LockWait() = default;
  LockWait(const LockWait&) = delete;
  LockWait& operator=(const LockWait&) = delete;
  ~LockWait() {
    if (thread_.joinable()) GiveUp();
  }

  // Starts waiting through `fd`, which passes to the wait; false (and `fd` kept)
  // when no thread can be started.
  bool Start(Fd& fd) {
    InstallWakeHandler();
    fd_ = fd.get();
    try {
      thread_ = std::thread([this] {
        struct flock lock = WholeFileWriteLock();
        int err = 0;
        while (::fcntl(fd_, F_OFD_SETLKW, &lock) != 0) {
          if (errno != EINTR) {
            err = errno;
            break;
          }
          const std::lock_guard guard(mutex_);
          if (abandoned_) {
            err = EINTR;
            break;
          }
        }
        const std::lock_guard guard(mutex_);
        err_ = err;
        done_ = true;
        changed_.notify_all();
      });
    } catch (const std::system_error&) {
      return false;
    }
    fd.Release();
    return true;
  }

  // The descriptor, now holding the lock, once the lock is had; -1 when `deadline`
  // came first. Throws FileError when waiting failed.
  template <typename TimePoint>
  int WaitUntil(TimePoint deadline) {
    {
      std::unique_lock guard(mutex_);
      if (!changed_.wait_until(guard, deadline, [&] { return done_; })) {
        guard.unlock();
        GiveUp();
        return -1;
      }
    }
    thread_.join();
    if (err_ != 0) {
      ::close(fd_);
      throw FileError(kErrorSharingViolation);
    }
    return fd_;
  }

 private:
  // Ends the wait, which may have got the lock meanwhile: the descriptor is closed
  // either way, which lets go of it.
  void GiveUp() {
    std::unique_lock guard(mutex_);
    abandoned_ = true;
    // A signal that comes just before the thread blocks again is lost, so it is sent
    // until the thread has ended.
    while (!done_) {
      ::pthread_kill(thread_.native_handle(), WakeSignal());
      changed_.wait_for(guard, std::chrono::milliseconds(1));
    }
    guard.unlock();
    thread_.join();
    ::close(fd_);
  }

  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  int fd_ = -1;
  int err_ = 0;
  bool done_ = false;
  bool abandoned_ = false;
};

// Whether the lock file open as `fd` is still the one at `name`: its holder removes
// it before letting go, so a run that gets the lock on a removed file starts over.
bool StillAtName(int dir, const std::string& name, int fd) {
  struct stat held {};
  struct stat now {};
  return ::fstat(fd, &held) == 0 && held.st_nlink != 0 &&
         ::fstatat(dir, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
         now.st_ino == held.st_ino && now.st_dev == held.st_dev;
}

// Waits for the lock on `fd` until `deadline`: the descriptor holding it, or -1.
Fd WaitFor(Fd fd, Clock::time_point deadline) {
  LockWait wait;
  if (wait.Start(fd)) return Fd(wait.WaitUntil(deadline));
  // No thread to wait in: look again after short pauses.
  Backoff backoff(deadline);
  do {
    struct flock lock = WholeFileWriteLock();
    if (::fcntl(fd.get(), F_OFD_SETLK, &lock) == 0) return fd;
  } while (backoff.Pause());
  return Fd();
}

class HeldLock;

// The locks of new files this process holds, by thread, folder (device, inode) and
// name: a save creating the file locks it by its identity before it has the name,
// and creates it only where none is. Threads of a host program may each hold one
// for the same name; the one whose file gets the name first wins, the others start
// over on that file.
using NewFileKey = std::tuple<std::thread::id, dev_t, ino_t, std::string>;
std::map<NewFileKey, HeldLock*> new_files;

// The key of the new file at `place`, for this thread; false where its folder cannot
// be told.
bool NewKeyOf(const Place& place, NewFileKey& key) {
  struct stat folder {};
  if (::fstat(place.dir.get(), &folder) != 0) return false;
  key = {std::this_thread::get_id(), folder.st_dev, folder.st_ino, place.name};
  return true;
}

class HeldLock : public FileLock {
 public:
  // `name` empty: held on the file itself, or on the folder.
  HeldLock(Fd fd, Fd dir, std::string name, const Target& target)
      : fd_(std::move(fd)), dir_(std::move(dir)), name_(std::move(name)) {
    if (!name_.empty() && target.exists) Register(target.st);
    struct stat folder {};
    if (!target.exists && dir_.get() >= 0 && ::fstat(dir_.get(), &folder) == 0) {
      new_key_ = {std::this_thread::get_id(), folder.st_dev, folder.st_ino, target.name};
      const std::lock_guard guard(held_mutex);
      new_registered_ = new_files.emplace(new_key_, this).second;
    }
  }
  ~HeldLock() override {
    {
      const std::lock_guard guard(held_mutex);
      if (new_registered_) new_files.erase(new_key_);
    }
    Release();
    if (!name_.empty()) ::unlinkat(dir_.get(), name_.c_str(), 0);
  }

  // Also holds the lock file of the new file `st` (open as `file`) this run is
  // about to give its name, so that runs finding it there wait for this one.
  void Adopt(int file, const struct stat& st) {
    Target target;
    target.exists = true;
    target.st = st;
    target.acl = AccessAcl(file);
    Release();  // a file made earlier that never got the name
    key_of_file_ = KeyOf(file, st, std::get<3>(new_key_), dir_.get());
    const std::string name = key_of_file_.lock_name;
    adopted_.Attach(CreateLockFile(dir_.get(), name, target));
    if (adopted_.get() < 0) return;
    adopted_name_ = name;
    const std::lock_guard guard(held_mutex);
    key_ = {st.st_dev, st.st_ino};
    registered_ = held_files.emplace(key_, HeldFile{adopted_.get(), this}).second;
  }

  // The new file has its name: saves from now on go the existing file's way.
  // Called with held_mutex held.
  void Named() {
    new_files.erase(new_key_);
    new_registered_ = false;
  }

  // The identity the journal in this lock file records (see KeyOf).
  journal::Identity JournalIdentity() const { return key_of_file_.id; }

  // Also holds `range`, the lock on the file's own far byte (see LockFarByte).
  void KeepFarByte(Fd range) { range_ = std::move(range); }

  // The lock file's absolute path; empty where it has no name or cannot be told.
  std::string Path() const {
    const std::string dir = name_.empty() ? std::string() : PathOf(dir_.get());
    return dir.empty() ? dir : (dir == "/" ? dir : dir + "/") + name_;
  }

  // The lock file's name goes before a rename replaces the list (see
  // UnnameLockFile); the lock stays held until the run ends.
  void Unname() {
    {
      const std::lock_guard guard(held_mutex);
      if (registered_) held_files.erase(key_);
      registered_ = false;
    }
    if (!name_.empty()) ::unlinkat(dir_.get(), name_.c_str(), 0);
    name_.clear();
    if (!adopted_name_.empty()) ::unlinkat(dir_.get(), adopted_name_.c_str(), 0);
    adopted_name_.clear();
  }

  // What the recovery step works on: the list as this run found it, and the lock
  // files of killed runs it now holds.
  void KeepForRecovery(const Target& target, std::vector<Found> found) {
    if (target.exists) {
      file_.Attach(::dup(target.file.get()));
      st_ = target.st;
      acl_ = target.acl;
      readable_ = target.readable;
      key_of_file_ = target.key;
      list_name_ = target.name;
    }
    found_ = std::move(found);
  }

  // The recovery step (S0 of journal.cpp), once the lock is held: journals of the
  // list that killed runs left are finished or dropped, their lock files removed,
  // and so are a copy a killed rename left and lock files of files gone from the
  // folder.
  void Recover() {
    for (Found& left : found_) {
      if (file_.get() >= 0 && RecoverJournal(left.fd.get(), file_.get(), readable_,
                                             key_of_file_.id) == journal::Recovered::kKept) {
        continue;  // for a writer who may read the list
      }
      if (StillAtName(dir_.get(), left.name, left.fd.get())) {
        ::unlinkat(dir_.get(), left.name.c_str(), 0);
      }
    }
    found_.clear();
    if (file_.get() < 0) return;
    RemoveLeftNewFileNames();
    if (!name_.empty()) RecoverJournal(fd_.get(), file_.get(), readable_, key_of_file_.id);
    FollowRecord();
    if (name_.empty()) return;
    // A copy that a killed run left before its rename.
    const std::string temp = IdentityName(st_, ".tmp", dir_.get());
    struct stat st {};
    Target target;
    target.st = st_;
    target.acl = acl_;
    if (::fstatat(dir_.get(), temp.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
        Trusted(st.st_uid, target)) {
      ::unlinkat(dir_.get(), temp.c_str(), 0);
    }
  }

 private:
  // Lets go of the lock file registered for the file, and of an adopted one.
  void Release() {
    {
      const std::lock_guard guard(held_mutex);
      if (registered_) held_files.erase(key_);
      registered_ = false;
    }
    if (!adopted_name_.empty()) ::unlinkat(dir_.get(), adopted_name_.c_str(), 0);
    adopted_name_.clear();
    adopted_.Reset();
  }

  void Register(const struct stat& st) {
    key_ = {st.st_dev, st.st_ino};
    const std::lock_guard guard(held_mutex);
    registered_ = held_files.emplace(key_, HeldFile{fd_.get(), this}).second;
  }

  // A new list's named file that a run killed after linking it in left as a second
  // name of the list (N2). Through FUSE a list with several names cannot be saved, so
  // there the name is looked for among the folder's first entries and removed; this
  // run holds the list's lock, so its maker is gone.
  void RemoveLeftNewFileNames() {
    struct statfs fs {};
    if (st_.st_nlink < 2 || ::fstatfs(file_.get(), &fs) != 0 || fs.f_type != kFuseMagic) return;
    const Fd readable(::openat(dir_.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    DIR* listing = readable.get() < 0 ? nullptr : ::fdopendir(::dup(readable.get()));
    if (listing == nullptr) return;
    std::vector<std::string> left;
    int looked = 0;
    while (const dirent* entry = ::readdir(listing)) {
      if (++looked > 4096) break;
      if (IsNewFileOf(entry->d_name, list_name_)) left.emplace_back(entry->d_name);
    }
    ::closedir(listing);
    for (const std::string& name : left) {
      struct stat st {};
      if (::fstatat(dir_.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
          st.st_ino == st_.st_ino && st.st_dev == st_.st_dev &&
          ::unlinkat(dir_.get(), name.c_str(), 0) == 0) {
        --st_.st_nlink;
      }
    }
  }

  // A journal the list records (S2 of journal.cpp) that is not in this run's own
  // lock file: left by a run through a name of the list in another folder, or
  // before the list was moved. It is finished or dropped and its lock file removed
  // where this run gets that file's lock; the record goes once nothing is left to
  // do. A journal this run cannot check (no access, held) keeps its record.
  void FollowRecord() {
    std::string where(4096, '\0');
    const ssize_t n = ::fgetxattr(file_.get(), kJournalAttribute, where.data(), where.size());
    if (n <= 0) return;  // the usual case
    where.resize(static_cast<size_t>(n));
    if (name_.empty() || where != Path()) {
      if (!RecoverAt(where)) return;
    } else {
      struct stat own {};
      if (::fstat(fd_.get(), &own) != 0 || own.st_size != 0) return;  // kept
    }
    ::fremovexattr(file_.get(), kJournalAttribute);
  }

  // S0 for the journal at `where`; false where it stays to be checked by a later run.
  bool RecoverAt(const std::string& where) {
    const size_t slash = where.rfind('/');
    const std::string name = where.substr(slash + 1);
    // Only a lock file of this very list (named after its identity) is touched.
    if (slash == std::string::npos ||
        (name.rfind(key_of_file_.lock_name, 0) != 0 && !NamedAfterInode(name, st_))) {
      return true;
    }
    const Fd dir(::open(slash == 0 ? "/" : where.substr(0, slash).c_str(),
                        O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0) return errno == ENOENT || errno == ENOTDIR;
    Fd fd(
        ::openat(dir.get(), name.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (fd.get() < 0) return errno == ENOENT;
    struct stat st {};
    Target target;
    target.st = st_;
    target.acl = acl_;
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 ||
        !Trusted(st.st_uid, target)) {
      return true;  // not a writer's lock file: left alone
    }
    struct flock lock = WholeFileWriteLock();
    if (::fcntl(fd.get(), F_OFD_SETLK, &lock) != 0) return false;  // its run is alive
    if (!StillAtName(dir.get(), name, fd.get())) return true;
    if (RecoverJournal(fd.get(), file_.get(), readable_, key_of_file_.id) ==
        journal::Recovered::kKept) {
      return false;
    }
    ::unlinkat(dir.get(), name.c_str(), 0);
    return true;
  }

  Fd fd_;
  Fd dir_;
  std::string name_;
  std::pair<dev_t, ino_t> key_{};
  bool registered_ = false;
  NewFileKey new_key_;
  bool new_registered_ = false;
  Fd adopted_;
  std::string adopted_name_;
  Fd range_;
  Fd file_;
  struct stat st_ {};
  std::string acl_;
  bool readable_ = false;
  FileKey key_of_file_;
  std::string list_name_;
  std::vector<Found> found_;
};

// The folder that holds the file's own name: the folder of the name given, unless
// that is a link, then the one the kernel reports for the open file. Empty where
// it cannot be told (the folder of the name given is used then).
void FindOwnName(Target& target, const Place& place) {
  struct stat named {};
  if (::fstatat(place.dir.get(), place.name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
      named.st_dev == target.st.st_dev && named.st_ino == target.st.st_ino) {
    target.dir.Attach(::dup(place.dir.get()));
    target.name = place.name;
    return;
  }
  const std::string proc = "/proc/self/fd/" + std::to_string(target.file.get());
  std::string path(4096, '\0');
  const ssize_t n = ::readlink(proc.c_str(), path.data(), path.size());
  if (n > 0 && static_cast<size_t>(n) < path.size() && path[0] == '/') {
    path.resize(static_cast<size_t>(n));
    const size_t slash = path.rfind('/');
    Fd dir(
        ::open(slash == 0 ? "/" : path.substr(0, slash).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    const std::string name = path.substr(slash + 1);
    if (dir.get() >= 0 && ::fstatat(dir.get(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        named.st_dev == target.st.st_dev && named.st_ino == target.st.st_ino) {
      target.dir = std::move(dir);
      target.name = name;
      return;
    }
  }
  target.dir.Attach(::dup(place.dir.get()));
  target.name = place.name;
}

// What the lock is taken for: the file at `path` as it is now. False where no lock
// is needed (a FIFO, a folder, a file this run may not write).
bool FindTarget(const Root& root, const std::string& path, const Place& place, Target& target) {
  target = Target();
  const Fd probe(OpenIn(root, path, O_PATH | O_CLOEXEC));
  if (probe.get() < 0 && errno != ENOENT) return false;  // the command reports why
  if (probe.get() < 0) {
    // A new file: its folder tells who may create it.
    target.dir.Attach(::dup(place.dir.get()));
    target.name = place.name;
    const Fd folder(::openat(place.dir.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.get() >= 0) {
      ::fstat(folder.get(), &target.st);
      target.acl = AccessAcl(folder.get());
      target.append_only = (FlagsOf(folder.get()) & (FS_APPEND_FL | FS_IMMUTABLE_FL)) != 0;
    } else {
      ::fstat(place.dir.get(), &target.st);
    }
    return true;
  }
  // Something other than a file is refused by every command; a file this run may
  // not write is only read (or its save refused), which needs no lock.
  if (::fstat(probe.get(), &target.st) != 0 || !S_ISREG(target.st.st_mode)) return false;
  target.file.Attach(OpenIn(root, path, O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  target.readable = target.file.get() >= 0;
  if (!target.readable) {
    target.file.Attach(OpenIn(root, path, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  }
  if (target.file.get() < 0 || ::fstat(target.file.get(), &target.st) != 0) return false;
  target.exists = true;
  target.acl = AccessAcl(target.file.get());
  FindOwnName(target, place);
  target.key = KeyOf(target.file.get(), target.st, target.name, target.dir.get());
  target.append_only = FolderIsAppendOnly(target.dir.get());
  return true;
}

// Whether the name `path` still leads to the file the lock was taken for.
bool StillTheFile(const Root& root, const std::string& path, const Target& target) {
  const Fd probe(OpenIn(root, path, O_PATH | O_CLOEXEC));
  struct stat st {};
  if (probe.get() < 0) return !target.exists && errno == ENOENT;
  return target.exists && ::fstat(probe.get(), &st) == 0 && st.st_dev == target.st.st_dev &&
         st.st_ino == target.st.st_ino;
}

// Once the lock is had on slot `held` (kSlots: on the file itself), makes sure no
// other writer holds another of the file's locks: a writer's lock file before it
// means starting over (waiting for that one), and a writer's lock file after it
// (or the lock on the file) is waited for. A lock file found left by a killed run is kept
// in `found` for the recovery step. False: start over.
bool NoOtherHolder(const Target& target, const std::string& base, int held,
                   Clock::time_point deadline, std::vector<Found>& found) {
  const int dir = target.dir.get();
  for (int slot = 0; slot < kSlots; ++slot) {
    if (slot == held) continue;
    const std::string name = SlotName(base, slot);
    struct stat st {};
    // A free name is held by no one: a writer who takes it later finds this run's
    // lock when it looks after its own.
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    const bool writers = S_ISREG(st.st_mode) && st.st_nlink == 1 && Trusted(st.st_uid, target);
    if (!writers) continue;
    if (slot < held) return false;
    Fd other(::openat(dir, name.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (other.get() < 0) {
      if (errno == ENOENT) continue;
      if (!LockedByAnyone(st)) continue;
      if (Clock::now() >= deadline) throw FileError(kErrorSharingViolation);
      return false;
    }
    Fd got = WaitFor(std::move(other), deadline);
    if (got.get() < 0) throw FileError(kErrorSharingViolation);
    if (StillAtName(dir, name, got.get())) {
      // Left by a killed run: emptied and removed at the recovery step, which may
      // first find a journal in it.
      found.push_back({std::move(got), name});
    }
  }
  if (held < kSlots && target.exists) {
    struct flock probe = WholeFileWriteLock();
    if (::fcntl(target.file.get(), F_OFD_GETLK, &probe) == 0 && probe.l_type == F_WRLCK) {
      Fd got = WaitFor(Fd(::dup(target.file.get())), deadline);
      if (got.get() < 0) throw FileError(kErrorSharingViolation);
    }
  }
  return true;
}

// A file with names in several folders (hard links) or mounted on its own name has
// no one folder for its lock file: runs through names in other folders find other
// lock files. So every run also takes a write lock on one byte of the file itself,
// far beyond any end, and waits for a writer holding it. Anyone who may read the
// file can hold a read lock there. On a file with one name, the lock file in its
// one folder excludes every writer, and the far byte only adds to it: a read lock
// there is not waited for. On a file with several names it is the only exclusion
// between runs through different folders, so a read lock held there is waited for
// until the deadline, then the save is refused (error 32, saying why): never done
// without it.
Fd LockFarByte(const Target& target, Clock::time_point deadline) {
  if (!target.exists) return Fd();
  Fd fd(::dup(target.file.get()));
  Backoff backoff(deadline);
  for (;;) {
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = kFarByte;  // see files_posix_internal.h
    lock.l_len = 1;
    if (::fcntl(fd.get(), F_OFD_SETLK, &lock) == 0) return fd;
    if (errno != EAGAIN && errno != EACCES) return Fd();
    if (::fcntl(fd.get(), F_OFD_GETLK, &lock) != 0) return Fd();
    const bool read_locked = lock.l_type == F_RDLCK;
    if (read_locked && target.st.st_nlink <= 1) return Fd();
    if (!backoff.Pause()) {
      throw FileError(kErrorSharingViolation,
                      read_locked ? "another program holds a read lock on it, which would let "
                                    "saves through its other names overlap"
                                  : std::string());
    }
  }
}

// A new file in a folder that only takes names: no lock file could ever go again,
// so the folder itself is locked (flock), looked at again after short pauses.
std::unique_ptr<FileLock> LockFolder(const Target& target, Clock::time_point deadline) {
  Fd dir(::openat(target.dir.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return std::make_unique<FileLock>();
  Backoff backoff(deadline);
  for (;;) {
    if (::flock(dir.get(), LOCK_EX | LOCK_NB) == 0) {
      return std::make_unique<HeldLock>(std::move(dir), Fd(), std::string(), target);
    }
    if (errno != EWOULDBLOCK && errno != EINTR) return std::make_unique<FileLock>();
    if (!backoff.Pause()) throw FileError(kErrorSharingViolation);
  }
}

}  // namespace

bool NamedAfterInode(std::string_view name, const struct stat& st) {
  char tail[32];
  std::snprintf(tail, sizeof tail, "-%llx.lock", static_cast<unsigned long long>(st.st_ino));
  constexpr std::string_view start = ".flashtool-";
  const size_t at = name.find(tail);
  if (name.substr(0, start.size()) != start || at == std::string_view::npos || at <= start.size()) {
    return false;
  }
  const std::string_view device = name.substr(start.size(), at - start.size());
  const std::string_view slot = name.substr(at + std::strlen(tail));
  return device.find_first_not_of("0123456789abcdef") == std::string_view::npos &&
         (slot.empty() || (slot.size() == 2 && slot[0] == '.' && slot[1] >= '1' && slot[1] <= '9'));
}

bool IsNewFileOf(std::string_view entry, const std::string& name) {
  const std::string start = HelperName(name, ".");
  constexpr std::string_view end = kNewFileSuffix;
  if (entry.size() <= start.size() + end.size() || entry.substr(0, start.size()) != start ||
      entry.substr(entry.size() - end.size()) != end) {
    return false;
  }
  const std::string_view middle =
      entry.substr(start.size(), entry.size() - start.size() - end.size());
  return middle.find_first_not_of("0123456789-") == std::string_view::npos;
}

void RemoveLeftLocks(int dir, const std::string& own, const struct stat& list,
                     const std::string& acl, const std::string& new_name) {
  const Fd readable(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (readable.get() < 0) return;
  DIR* listing = ::fdopendir(::dup(readable.get()));
  if (listing == nullptr) return;
  Target target;
  target.exists = true;
  target.st = list;
  target.acl = acl;
  // Only tidiness rests on this look, never a journal: a lock file holding one is
  // found from its list (by its name or the list's record) and never removed here.
  // So only the first entries are looked at, and a huge folder costs no more.
  std::vector<std::string> locks;
  std::vector<std::string> temps;
  int looked = 0;
  while (const dirent* entry = ::readdir(listing)) {
    if (++looked > 4096) break;
    const std::string_view name = entry->d_name;
    if (name.rfind(".flashtool-", 0) == 0 && name.find(".lock") != std::string_view::npos &&
        name != own) {
      locks.emplace_back(name);
    } else if (!new_name.empty() && IsNewFileOf(name, new_name)) {
      temps.emplace_back(name);
    }
  }
  ::closedir(listing);
  for (const std::string& left : temps) {
    // Its maker holds it while it writes; one no one holds was left by a killed run.
    Fd fd(::openat(dir, left.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat st {};
    struct flock lock {};
    lock.l_type = F_RDLCK;
    lock.l_whence = SEEK_SET;
    if (fd.get() >= 0 && ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1 &&
        ::fcntl(fd.get(), F_OFD_SETLK, &lock) == 0 && StillAtName(dir, left, fd.get())) {
      ::unlinkat(dir, left.c_str(), 0);
    }
  }
  for (const std::string& left : locks) {
    Fd fd(::openat(dir, left.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat st {};
    struct flock lock = WholeFileWriteLock();
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 ||
        st.st_size != 0 || !Trusted(st.st_uid, target)) {
      continue;
    }
    // Only an empty one no one holds.
    if (::fcntl(fd.get(), F_OFD_SETLK, &lock) == 0 && StillAtName(dir, left, fd.get())) {
      ::unlinkat(dir, left.c_str(), 0);
    }
  }
}

bool CreatingNewFile(const Place& place) {
  NewFileKey key;
  if (!NewKeyOf(place, key)) return false;
  const std::lock_guard guard(held_mutex);
  return new_files.count(key) != 0;
}

void LockNewFile(const Place& place, int file) {
  NewFileKey key;
  struct stat st {};
  if (!NewKeyOf(place, key) || ::fstat(file, &st) != 0) return;
  HeldLock* held = nullptr;
  {
    const std::lock_guard guard(held_mutex);
    const auto found = new_files.find(key);
    if (found == new_files.end()) return;
    held = found->second;
  }
  held->Adopt(file, st);
}

void NewFileNamed(const Place& place) {
  NewFileKey key;
  if (!NewKeyOf(place, key)) return;
  const std::lock_guard guard(held_mutex);
  const auto found = new_files.find(key);
  if (found != new_files.end()) found->second->Named();
}

void Recover(FileLock& lock) {
  if (auto* held = dynamic_cast<HeldLock*>(&lock)) held->Recover();
}

void UnnameLockFile(const struct stat& st) {
  HeldLock* held = nullptr;
  {
    const std::lock_guard guard(held_mutex);
    const auto found = held_files.find({st.st_dev, st.st_ino});
    if (found == held_files.end()) return;
    held = found->second.lock;
  }
  held->Unname();
}

std::string PathOf(int fd) {
  const std::string proc = "/proc/self/fd/" + std::to_string(fd);
  std::string path(4096, '\0');
  const ssize_t n = ::readlink(proc.c_str(), path.data(), path.size());
  if (n <= 0 || static_cast<size_t>(n) >= path.size() || path[0] != '/') return {};
  path.resize(static_cast<size_t>(n));
  if (path.size() >= 10 && path.compare(path.size() - 10, 10, " (deleted)") == 0) return {};
  return path;
}

std::string HeldLockPath(const struct stat& st) {
  const std::lock_guard guard(held_mutex);
  const auto found = held_files.find({st.st_dev, st.st_ino});
  return found == held_files.end() ? std::string() : found->second.lock->Path();
}

journal::Identity HeldLockIdentity(const struct stat& st) {
  const std::lock_guard guard(held_mutex);
  const auto found = held_files.find({st.st_dev, st.st_ino});
  return found == held_files.end() ? journal::Identity() : found->second.lock->JournalIdentity();
}

int HeldLockFile(const struct stat& st) {
  const std::lock_guard guard(held_mutex);
  const auto found = held_files.find({st.st_dev, st.st_ino});
  return found == held_files.end() ? -1 : found->second.fd;
}

std::unique_ptr<FileLock> TakeLock(const Root& root, const std::string& path, Deadline deadline) {
  Place place;
  try {
    place = OpenPlace(root, path);
  } catch (const FileError&) {
    return std::make_unique<FileLock>();  // a missing folder, a folder: every command says so
  }
  Backoff backoff(deadline);
  Target target;
  for (int round = 0;; ++round) {
    if (round > 0 && Clock::now() >= deadline) throw FileError(kErrorSharingViolation);
    if (!FindTarget(root, path, place, target)) return std::make_unique<FileLock>();
    if (!target.exists) {
      // A new file needs no lock file that a stranger could plant and hold: the save
      // writes it unnamed, locks it by its identity and links it in only where no file
      // is; a run that finds one there starts over on it. A folder that never lets a
      // name go is locked itself, since the identity's lock file could not go again.
      if (target.append_only) return LockFolder(target, deadline);
      // A run killed after it locked its new file, before the file had its name,
      // left a lock file named after a file that never had one.
      RemoveLeftLocks(target.dir.get(), std::string(), target.st, target.acl, target.name);
      return std::make_unique<HeldLock>(Fd(), Fd(::dup(target.dir.get())), std::string(), target);
    }
    const std::string base = target.key.lock_name;
    const int dir = target.dir.get();
    Fd fd;
    int slot = target.append_only ? kSlots : 0;
    bool restart = false;
    std::vector<Found> found;
    for (; slot < kSlots && !restart; ++slot) {
      const std::string name = SlotName(base, slot);
      Slot tried = TrySlot(dir, name, target, fd);
      if (tried == Slot::kRetry) {
        restart = true;
        break;
      }
      if (tried == Slot::kPlanted) continue;
      if (tried == Slot::kNoFolder) {
        slot = kSlots;
        break;
      }
      if (tried == Slot::kUnopenable) {
        if (!backoff.Pause()) throw FileError(kErrorSharingViolation);
        restart = true;
        break;
      }
      if (tried == Slot::kBusy) {
        fd = WaitFor(std::move(fd), deadline);
        if (fd.get() < 0) throw FileError(kErrorSharingViolation);
      }
      break;  // held
    }
    if (restart) continue;
    if (slot >= kSlots) {
      // No lock file can be had: the lock goes on the file itself.
      fd.Attach(::dup(target.file.get()));
      if (LockOpenFile(fd.get()) == Slot::kBusy) {
        fd = WaitFor(std::move(fd), deadline);
        if (fd.get() < 0) throw FileError(kErrorSharingViolation);
      }
      if (!NoOtherHolder(target, base, kSlots, deadline, found) ||
          !StillTheFile(root, path, target)) {
        continue;
      }
      Fd range = LockFarByte(target, deadline);
      if (range.get() >= 0 && !StillTheFile(root, path, target)) continue;
      auto held = std::make_unique<HeldLock>(std::move(fd), Fd(::dup(target.dir.get())),
                                             std::string(), target);
      held->KeepFarByte(std::move(range));
      held->KeepForRecovery(target, std::move(found));
      return held;
    }
    const std::string name = SlotName(base, slot);
    if (!StillAtName(dir, name, fd.get())) continue;
    if (!NoOtherHolder(target, base, slot, deadline, found) || !StillTheFile(root, path, target)) {
      // Let go: another writer holds the file's lock, or the name leads elsewhere
      // now. A journal in it stays for the run that finds the file it belongs to.
      struct stat own {};
      if (::fstat(fd.get(), &own) == 0 && own.st_size == 0) ::unlinkat(dir, name.c_str(), 0);
      continue;
    }
    Fd range;
    try {
      range = LockFarByte(target, deadline);
    } catch (const FileError&) {
      ::unlinkat(dir, name.c_str(), 0);  // this run's to let go
      throw;
    }
    if (range.get() >= 0 && !StillTheFile(root, path, target)) {
      ::unlinkat(dir, name.c_str(), 0);
      continue;
    }
    auto held = std::make_unique<HeldLock>(std::move(fd), Fd(::dup(dir)), name, target);
    held->KeepFarByte(std::move(range));
    held->KeepForRecovery(target, std::move(found));
    return held;
  }
}

}  // namespace flashtool::posix
