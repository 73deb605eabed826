/*
 * Presents the files of a MemoryFileSystem as a folder with links. A file opened for reading holds
 * its own copy of the content, so later saves do not reach it. An opened list refers to the shared
 * files instead, sees their current state and holds its lock until destroyed. Reading follows
 * links, while opening a list refuses them.
 */
#include "testing/memory_folder.h"

#include <algorithm>
#include <functional>
#include <set>

#include "base/errors.h"

namespace flashtool {
namespace {

class MemoryReadable : public ReadableFile {
 public:
  MemoryReadable(std::string content, std::string name)
      : content_(std::move(content)), name_(std::move(name)) {}
  std::uint64_t Size() const override { return content_.size(); }
  size_t Read(char* buffer, size_t n) override {
    // at_ never passes the size, so the subtraction cannot wrap: with 10 bytes and at_ at 8, a
    // request for 4 yields 2, the next 0.
    n = std::min(n, content_.size() - at_);
    std::copy_n(content_.data() + at_, n, buffer);
    at_ += n;
    return n;
  }
  std::string FinalName() const override { return name_; }
  // A memory file has no identity or time: its content stands for them.
  std::string Version() const override {
    return std::to_string(std::hash<std::string>{}(content_)) + "-" +
           std::to_string(content_.size());
  }

 private:
  std::string content_;
  std::string name_;
  size_t at_ = 0;
};

class MemoryOpenedList : public OpenedList {
 public:
  // Members are initialised in declaration order, so path_ must stay declared before lock_, which
  // is taken with it.
  MemoryOpenedList(MemoryFileSystem& files, std::string path)
      : files_(files), path_(std::move(path)), lock_(files_.Lock(path_)) {}
  bool Exists() const override { return files_.files.contains(path_); }
  std::uint64_t Size() const override { return Exists() ? files_.files.at(path_).size() : 0; }
  std::string Read(size_t line_limit) override { return files_.ReadFile(path_, line_limit); }
  void Save(std::span<const std::string_view> parts) override { files_.SaveFile(path_, parts); }

 private:
  MemoryFileSystem& files_;
  std::string path_;
  std::unique_ptr<FileLock> lock_;
};

// Without a "/", rfind gives npos and adding 1 wraps to 0, so the whole name is returned.
std::string LastPart(const std::string& path) { return path.substr(path.rfind('/') + 1); }

}  // namespace

std::unique_ptr<OpenedList> MemoryFolder::OpenList(const std::string& path, Deadline /*deadline*/) {
  if (links.contains(path)) {
    throw FileError(kErrorAccessDenied, "it is a link; a list is changed only by its own name");
  }
  return std::make_unique<MemoryOpenedList>(files, path);
}

std::string MemoryFolder::Resolve(std::string path) const {
  // Seven links in a row still resolve; an eighth uses up the rounds and throws, even without a
  // loop.
  for (int hops = 0; hops < 8; ++hops) {
    const auto link = links.find(path);
    if (link == links.end()) return path;
    path = link->second;
  }
  throw FileError(kErrorAccessDenied);  // a loop
}

std::unique_ptr<ReadableFile> MemoryFolder::OpenForReading(const std::string& path) {
  const std::string target = Resolve(path);
  return std::make_unique<MemoryReadable>(files.ReadFile(target), LastPart(target));
}

std::string MemoryFolder::FinalName(const std::string& path) {
  const std::string target = Resolve(path);
  files.ReadFile(target);  // missing or a folder: its error
  return LastPart(target);
}

std::vector<std::string> MemoryFolder::List() {
  std::set<std::string> names;
  // "sub/a" and "sub/b" both give "sub", which the set keeps once and in sorted order.
  for (const auto& [path, content] : files.files) names.insert(path.substr(0, path.find('/')));
  for (const auto& path : files.directories) names.insert(path.substr(0, path.find('/')));
  for (const auto& [path, target] : links) names.insert(path.substr(0, path.find('/')));
  return {names.begin(), names.end()};
}

}  // namespace flashtool
