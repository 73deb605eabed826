// What a save keeps: owner, group, mode, ACL, extended attributes and chattr flags,
// and who may write a file (for the files beside a list that only its writers may
// use).
#include <grp.h>
#include <linux/fs.h>
#include <pwd.h>
#include <sys/ioctl.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <vector>

#include "platform/files_posix_internal.h"

namespace flashtool::posix {
namespace {

// ACLs are the extended attribute system.posix_acl_access, in the kernel's own
// format: a version word, then entries of tag, permissions and id.
constexpr const char* kAccessAcl = "system.posix_acl_access";
constexpr uint32_t kAclVersion = 2;
enum AclTag : uint16_t {
  kUserObj = 0x01,
  kUser = 0x02,
  kGroupObj = 0x04,
  kGroup = 0x08,
  kMask = 0x10,
  kOther = 0x20,
};
struct AclEntry {
  uint16_t tag;
  uint16_t perm;
  uint32_t id;
};

std::vector<AclEntry> ParseAcl(const std::string& acl) {
  std::vector<AclEntry> entries;
  uint32_t version = 0;
  if (acl.size() < sizeof version) return entries;
  std::memcpy(&version, acl.data(), sizeof version);
  if (version != kAclVersion) return entries;
  for (size_t at = sizeof version; at + sizeof(AclEntry) <= acl.size(); at += sizeof(AclEntry)) {
    AclEntry entry{};
    std::memcpy(&entry, acl.data() + at, sizeof entry);
    entries.push_back(entry);
  }
  return entries;
}

// Reads an extended attribute or the list of their names whole; false when there
// is none (it went away meanwhile, or the file system has none).
template <typename Get>
bool ReadAttribute(Get get, std::string& value) {
  for (;;) {
    ssize_t n = get(nullptr, 0);
    if (n > 0) {
      value.resize(static_cast<size_t>(n));
      n = get(value.data(), value.size());
    }
    if (n >= 0) {
      value.resize(static_cast<size_t>(n));
      return true;
    }
    if (errno != ERANGE) return false;
  }
}

// The groups of user `uid` from the group database; nullopt for a user it does not
// know.
std::optional<std::vector<gid_t>> GroupsOf(uid_t uid) {
  std::vector<gid_t> groups;
  std::vector<char> buffer(16384);
  struct passwd entry {};
  struct passwd* found = nullptr;
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
    return std::nullopt;
  }
  int count = 64;
  groups.resize(static_cast<size_t>(count));
  while (::getgrouplist(found->pw_name, found->pw_gid, groups.data(), &count) < 0) {
    groups.resize(static_cast<size_t>(count) + 64);
    count = static_cast<int>(groups.size());
  }
  groups.resize(static_cast<size_t>(count));
  return groups;
}

bool InGroups(const std::vector<gid_t>& groups, gid_t gid) {
  for (gid_t g : groups) {
    if (g == gid) return true;
  }
  return false;
}

constexpr uint16_t kWrite = 2;

// The mask of the named entries and the owning group (all rights without an ACL).
uint16_t MaskOf(const std::vector<AclEntry>& entries) {
  for (const AclEntry& e : entries) {
    if (e.tag == kMask) return e.perm;
  }
  return 7;
}

// Whether the owning group has all rights in `need`: with an ACL its own entry under
// the mask (the mode's group bits are then the mask), without one the mode's group
// bits.
bool GroupHas(const struct stat& st, const std::vector<AclEntry>& entries, uint16_t need) {
  for (const AclEntry& e : entries) {
    if (e.tag == kGroupObj) return (e.perm & MaskOf(entries) & need) == need;
  }
  return ((st.st_mode >> 3) & need) == need;
}

}  // namespace

int FlagsOf(int fd) {
  int flags = 0;
  if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) return 0;
  return flags;
}

bool FolderIsAppendOnly(int dir) {
  const Fd readable(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return readable.get() >= 0 && (FlagsOf(readable.get()) & (FS_APPEND_FL | FS_IMMUTABLE_FL)) != 0;
}

std::string AccessAcl(int fd) {
  std::string acl;
  if (!ReadAttribute([&](char* buf, size_t n) { return ::fgetxattr(fd, kAccessAcl, buf, n); },
                     acl)) {
    acl.clear();
  }
  return acl;
}

bool MayWrite(uid_t uid, const struct stat& st, const std::string& acl) {
  if (uid == 0) return true;
  struct passwd entry {};
  struct passwd* found = nullptr;
  std::vector<char> buffer(16384);
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
    return false;
  }
  const std::vector<AclEntry> entries = ParseAcl(acl);
  if (uid == st.st_uid) return (st.st_mode & S_IWUSR) != 0;
  const uint16_t mask = MaskOf(entries);
  for (const AclEntry& e : entries) {
    if (e.tag == kUser && e.id == uid) return (e.perm & mask & kWrite) != 0;
  }
  // As the kernel decides: any matching group entry that grants the right grants
  // it; matching one without it denies it, whatever the others' class says.
  // A user the database does not know (one mapped in a user namespace, say) is
  // anyone's to make up: it counts for nothing.
  const std::optional<std::vector<gid_t>> known = GroupsOf(uid);
  if (!known) return false;
  const std::vector<gid_t>& groups = *known;
  bool matched = false;
  if (InGroups(groups, st.st_gid)) {
    matched = true;
    if (GroupHas(st, entries, kWrite)) return true;
  }
  for (const AclEntry& e : entries) {
    if (e.tag == kGroup && InGroups(groups, e.id)) {
      matched = true;
      if ((e.perm & mask & kWrite) != 0) return true;
    }
  }
  if (matched) return false;
  return (st.st_mode & S_IWOTH) != 0;
}

bool CopyEverything(int from, const struct stat& st, int to) {
  // Only a privileged run lists the trusted.* attributes: any other cannot tell
  // whether the file has some, so cannot prove a copy keeps them.
  if (::geteuid() != 0) return false;
  if (::fchown(to, st.st_uid, st.st_gid) != 0) {
    // Only a privileged run may give a file away; any owner may choose one of its
    // own groups. A file that would change hands is rewritten in place instead.
    if (::geteuid() != st.st_uid || ::fchown(to, static_cast<uid_t>(-1), st.st_gid) != 0) {
      return false;
    }
  }
  std::string names;
  if (!ReadAttribute([&](char* buf, size_t n) { return ::flistxattr(from, buf, n); }, names)) {
    names.clear();
  }
  // A new file takes the folder's default ACL, which may give more than the old
  // file's permission bits did; it keeps only the old file's own ACL.
  bool has_acl = false;
  for (size_t at = 0; at < names.size(); at += std::strlen(names.c_str() + at) + 1) {
    if (std::strcmp(names.c_str() + at, kAccessAcl) == 0) has_acl = true;
  }
  if (!has_acl && ::fremovexattr(to, kAccessAcl) != 0 && errno != ENODATA && errno != ENOTSUP) {
    return false;
  }
  if (::fchmod(to, st.st_mode & 07777) != 0) return false;
  std::string value;
  std::string present;
  for (size_t at = 0; at < names.size(); at += std::strlen(names.c_str() + at) + 1) {
    const char* name = names.c_str() + at;
    if (!ReadAttribute([&](char* buf, size_t n) { return ::fgetxattr(from, name, buf, n); },
                       value)) {
      continue;
    }
    // One the system already gave the new file (a security label) is left alone.
    if (ReadAttribute([&](char* buf, size_t n) { return ::fgetxattr(to, name, buf, n); },
                      present) &&
        present == value) {
      continue;
    }
    if (::fsetxattr(to, name, value.data(), value.size(), 0) != 0) return false;
  }
  // The chattr flags a user may set (secure deletion, undeletable, compression,
  // synchronous writes, no dump, no atime updates, no tail merging, no copy on
  // write while empty, no compression, project inheritance); append-only and
  // immutable files are not written at all. The copy must end up with exactly the
  // old file's, or it is not made.
  constexpr int kKept = FS_SECRM_FL | FS_UNRM_FL | FS_COMPR_FL | FS_SYNC_FL | FS_NODUMP_FL |
                        FS_NOATIME_FL | FS_NOTAIL_FL | FS_NOCOW_FL | FS_NOCOMP_FL |
                        FS_PROJINHERIT_FL;
  constexpr int kUserFlags = kKept | FS_IMMUTABLE_FL | FS_APPEND_FL;
  const int old_flags = FlagsOf(from);
  int flags = FlagsOf(to);
  if (((old_flags ^ flags) & kUserFlags) != 0) {
    const int wanted = (flags & ~kKept) | (old_flags & kKept);
    if (::ioctl(to, FS_IOC_SETFLAGS, &wanted) != 0) return false;
    flags = FlagsOf(to);
    if (((old_flags ^ flags) & kUserFlags) != 0) return false;
  }
  // What the system made of it all: anything else is a file that would change
  // hands or rights.
  struct stat now {};
  return ::fstat(to, &now) == 0 && now.st_uid == st.st_uid && now.st_gid == st.st_gid &&
         (now.st_mode & 07777) == (st.st_mode & 07777) && AccessAcl(to) == AccessAcl(from);
}

void GrantToWritersOf(int fd, const struct stat& st, const std::string& acl, unsigned perm) {
  const auto p = static_cast<uint16_t>(perm);
  // What a class of users with `bits` on the list gets: nothing unless it may write
  // the list; then writing (if asked) and reading (if asked and the list lets it
  // read, too).
  const auto given = [p](uint16_t bits) -> uint16_t {
    if ((bits & kWrite) == 0) return 0;
    return static_cast<uint16_t>((p & kWrite) | (p & bits & 4));
  };
  const std::vector<AclEntry> entries = ParseAcl(acl);
  const uint16_t mask = MaskOf(entries);
  // Named entries, in the id order the kernel asks for. Named users and groups that
  // may not write keep an entry that gives nothing, so that they do not fall to the
  // others' rights (a deny entry stays one).
  std::map<uint32_t, uint16_t> users;
  std::map<uint32_t, uint16_t> groups;
  for (const AclEntry& e : entries) {
    if (e.tag == kUser) users[e.id] = given(e.perm & mask);
    if (e.tag == kGroup) groups[e.id] = given(e.perm & mask);
  }
  const uid_t me = ::geteuid();
  if (st.st_uid != me) users[st.st_uid] = given((st.st_mode >> 6) & 7);
  users.erase(me);  // the owner's own entry says it
  uint16_t group_bits = (st.st_mode >> 3) & 7;
  for (const AclEntry& e : entries) {
    if (e.tag == kGroupObj) group_bits = e.perm & mask;
  }
  const bool group_kept = ::fchown(fd, static_cast<uid_t>(-1), st.st_gid) == 0;
  if (given(group_bits) != 0 && !group_kept) groups[st.st_gid] = given(group_bits);
  const uint16_t group_perm = group_kept ? given(group_bits) : 0;
  const uint16_t other_perm = given(st.st_mode & 7);
  const auto mode = static_cast<mode_t>((p << 6) | (group_perm << 3) | other_perm);
  ::fchmod(fd, mode);
  if (users.empty() && groups.empty()) return;
  std::string value(reinterpret_cast<const char*>(&kAclVersion), sizeof kAclVersion);
  auto add = [&](uint16_t tag, uint16_t entry_perm, uint32_t id) {
    const AclEntry entry{tag, entry_perm, id};
    value.append(reinterpret_cast<const char*>(&entry), sizeof entry);
  };
  add(kUserObj, p, static_cast<uint32_t>(-1));
  for (const auto& [id, entry_perm] : users) add(kUser, entry_perm, id);
  add(kGroupObj, group_perm, static_cast<uint32_t>(-1));
  for (const auto& [id, entry_perm] : groups) add(kGroup, entry_perm, id);
  add(kMask, p, static_cast<uint32_t>(-1));
  add(kOther, other_perm, static_cast<uint32_t>(-1));
  // Without ACLs (FUSE, some file systems) the permission bits are all there is:
  // writers outside the list's group and the others then cannot use the file.
  ::fsetxattr(fd, kAccessAcl, value.data(), value.size(), 0);
}

}  // namespace flashtool::posix
