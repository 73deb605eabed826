// Which files are mounted on a name of their own (a bind mount of the file alone),
// from the mount table. The table is read once and kept, with its file left open:
// the kernel marks that open file (poll(): POLLPRI | POLLERR) whenever a mount is
// made or removed in this mount namespace, so a long-running process reads it again
// only after a change, not once per save. The mark is taken before the table is
// read again, so a mount made during the reading is seen at the next check.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/files_posix_internal.h"

namespace flashtool::posix {
namespace {

// The mount point's path as the table writes it: blanks, tabs, newlines and
// backslashes as \ and three octal digits.
std::string Unescaped(std::string_view field) {
  std::string point;
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      point.push_back(static_cast<char>(((field[i + 1] - '0') << 6) | ((field[i + 2] - '0') << 3) |
                                        (field[i + 3] - '0')));
      i += 3;
    } else {
      point.push_back(field[i]);
    }
  }
  return point;
}

class MountTable {
 public:
  /// Whether the file `st` is found at the mount point of a mount of something below
  /// its file system's root; true where the table cannot be read.
  bool HasFileMounted(const struct stat& st) {
    const std::lock_guard lock(mutex_);
    if (!Current()) return true;
    for (const auto& [dev, ino] : mounted_) {
      if (dev == st.st_dev && ino == st.st_ino) return true;
    }
    return false;
  }

 private:
  // Under `mutex_`: reads the table again where it changed since it was read.
  bool Current() {
    if (table_.get() < 0 || !read_) {
      if (table_.get() < 0) table_.Attach(::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC));
      if (table_.get() < 0) return false;
      read_ = Load();
      return read_;
    }
    pollfd changed{.fd = table_.get(), .events = POLLPRI, .revents = 0};
    int ready = 0;
    do {
      ready = ::poll(&changed, 1, 0);
    } while (ready < 0 && errno == EINTR);
    if (ready < 0) return false;
    if (ready > 0 && (changed.revents & (POLLPRI | POLLERR)) != 0) read_ = Load();
    return read_;
  }

  // The identities of what is found at every mount point whose mount is of
  // something below its file system's root: only such a mount can be of one file.
  // It is told by the file found there, not by the device numbers the table lists,
  // which differ from the file's on btrfs subvolumes and overlay file systems.
  bool Load() {
    mounted_.clear();
    std::string text;
    if (::lseek(table_.get(), 0, SEEK_SET) != 0) return false;
    char buffer[16384];
    for (;;) {
      const ssize_t n = ::read(table_.get(), buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return false;
      if (n == 0) break;
      text.append(buffer, static_cast<size_t>(n));
    }
    std::string_view rest = text;
    while (!rest.empty()) {
      const size_t eol = std::min(rest.find('\n'), rest.size());
      std::string_view line = rest.substr(0, eol);
      rest.remove_prefix(std::min(eol + 1, rest.size()));
      // "ID PARENT MAJOR:MINOR ROOT MOUNT-POINT ..."
      std::string_view fields[5];
      for (std::string_view& field : fields) {
        const size_t end = std::min(line.find(' '), line.size());
        field = line.substr(0, end);
        line.remove_prefix(std::min(end + 1, line.size()));
      }
      if (fields[3] == "/" || fields[4].empty()) continue;
      struct stat mounted {};
      if (::stat(Unescaped(fields[4]).c_str(), &mounted) == 0) {
        mounted_.emplace_back(mounted.st_dev, mounted.st_ino);
      }
    }
    return true;
  }

  std::mutex mutex_;
  Fd table_;
  bool read_ = false;
  std::vector<std::pair<dev_t, ino_t>> mounted_;
};

}  // namespace

bool MountedElsewhere(const struct stat& st) {
  // Never destroyed: a save on another thread may still ask while the process ends.
  static MountTable& table = *new MountTable;
  return table.HasFileMounted(st);
}

}  // namespace flashtool::posix
