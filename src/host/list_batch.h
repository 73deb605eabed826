// Group commit: the commands waiting for one list applied together under its lock
// and saved with one flush.
//
// What a kill of the host leaves, at each state of a batch:
//  1. Lock taken, commands applied in memory: nothing written, nothing answered;
//     the list is as before the batch.
//  2. The one save under way: the save's own guarantee holds (the old content or
//     the new; a journal the next lock holder finishes); nothing answered.
//  3. Saved, read back, answers handed to the network: every answered entry is in
//     the file, and so are entries of the batch whose answers were not yet sent.
// An entry is answered only in state 3: no answered entry is ever lost.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/filesystem.h"
#include "commands/commands.h"

namespace flashtool::host {

/// Runs `requests`, all on the list at `path`, in order, under one lock of
/// `services.files` and with one save: each command sees the list as the ones
/// before it left it, and the file saved is what the commands run one after
/// another would leave (a command that fails leaves what it saved before it
/// failed, as alone). Every kDone outcome carries the list as saved. When the lock or the save
/// fails, each command runs again alone (RunCommand) and so fails, or not, in its own words; a lock
/// still in use after its wait fails them all with error 32 at once.
std::vector<Outcome> RunBatch(std::span<const Request> requests, const Services& services,
                              const std::string& path);

/// The file system a batch's commands see: the list at `path` in memory once a
/// command of the batch has saved it, everything else (and the list before that)
/// as `files` has it; locks are had at once (the batch holds the list's).
class BatchFiles : public FileSystem {
 public:
  BatchFiles(FileSystem& files, std::string path) : files_(files), path_(std::move(path)) {}
  bool FileExists(const std::string& path) override;
  std::string ReadFile(const std::string& path, size_t line_limit) override;
  void SaveFile(const std::string& path, std::span<const std::string_view> parts) override;
  using FileSystem::Lock;
  using FileSystem::SaveFile;
  std::unique_ptr<FileLock> Lock(const std::string& path, Deadline deadline) override;

  /// What the commands left to save, if any.
  const std::optional<std::string>& Pending() const { return pending_; }

 private:
  FileSystem& files_;
  const std::string path_;
  std::optional<std::string> pending_;
};

}  // namespace flashtool::host
