/*
 * Answers file operations from public maps and counters that a test fills and inspects directly.
 * Locks are merely counted: a second one on the same path is granted at once.
 */
#include "testing/memory_files.h"

#include "base/errors.h"

namespace flashtool {
namespace {

class CountedLock : public FileLock {
 public:
  explicit CountedLock(int& held) : held_(held) { ++held_; }
  ~CountedLock() override { --held_; }

 private:
  int& held_;
};

}  // namespace

bool MemoryFileSystem::FileExists(const std::string& path) { return files.contains(path); }

std::string MemoryFileSystem::ReadFile(const std::string& path, size_t) {
  if (directories.contains(path)) throw FileError(kErrorAccessDenied);
  auto it = files.find(path);
  if (it == files.end()) throw FileError(kErrorFileNotFound);
  return it->second;
}

void MemoryFileSystem::SaveFile(const std::string& path, std::span<const std::string_view> parts) {
  // Each refusal comes before the assignment, so a failed save leaves the old content and the
  // count of writes unchanged; the injected failure wins over the folder check.
  if (fail_writes) throw FileError(*fail_writes, fail_reason);
  if (directories.contains(path)) throw FileError(kErrorAccessDenied);
  std::string content;
  for (std::string_view part : parts) content.append(part);
  files[path] = std::move(content);
  ++writes;
}

std::unique_ptr<FileLock> MemoryFileSystem::Lock(const std::string&, Deadline) {
  ++locks;
  return std::make_unique<CountedLock>(locks_held);
}

}  // namespace flashtool
