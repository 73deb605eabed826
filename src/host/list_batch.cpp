#include "host/list_batch.h"

#include "base/errors.h"
#include "base/filename.h"
#include "exchange/command_form.h"

namespace flashtool::host {
namespace {

// Handed to commands that lock the list inside a batch; dropping it leaves RunBatch's real lock in
// place for the commands that follow.
class HeldLock : public FileLock {};

constexpr int kStarts = 3;

// Every request alone, the way a command runs outside a batch.
std::vector<Outcome> OneByOne(std::span<const Request> requests, const Services& services) {
  std::vector<Outcome> outcomes;
  for (const Request& request : requests) outcomes.push_back(RunCommand(request, services));
  return outcomes;
}

}  // namespace

// A list saved as empty text still exists here, since the test is whether pending_ is set, not
// what it holds.
bool BatchFiles::FileExists(const std::string& path) {
  return (path == path_ && pending_) || files_.FileExists(path);
}

std::string BatchFiles::ReadFile(const std::string& path, size_t line_limit) {
  if (path == path_ && pending_) return *pending_;
  return files_.ReadFile(path, line_limit);
}

void BatchFiles::SaveFile(const std::string& path, std::span<const std::string_view> parts) {
  if (path != path_) return files_.SaveFile(path, parts);
  std::string content;
  for (const std::string_view part : parts) content.append(part);
  pending_ = std::move(content);
}

std::unique_ptr<FileLock> BatchFiles::Lock(const std::string& path, Deadline deadline) {
  if (path != path_) return files_.Lock(path, deadline);
  return std::make_unique<HeldLock>();
}

std::vector<Outcome> RunBatch(std::span<const Request> requests, const Services& services,
                              const std::string& path) {
  if (requests.size() == 1) return OneByOne(requests, services);
  const std::string native = NativeFileName(path, services.path_style);
  const Deadline deadline = services.deadline.value_or(DeadlineFromNow());
  for (int start = 1;; ++start) {
    std::vector<Outcome> outcomes;
    try {
      const auto lock = services.files.Lock(native, deadline);
      BatchFiles batch(services.files, native);
      for (const Request& request : requests) {
        outcomes.push_back(RunCommand(request, Services{.files = batch,
                                                        .date_text = services.date_text,
                                                        .work_dir = services.work_dir,
                                                        .path_style = services.path_style,
                                                        .display_text = services.display_text,
                                                        .read_back = false,
                                                        .deadline = deadline}));
      }
      if (batch.Pending()) services.files.SaveFile(native, {*batch.Pending()});
      if (services.read_back) {
        const std::string content = services.files.ReadFile(native);
        for (Outcome& outcome : outcomes) {
          if (outcome.kind == Outcome::Kind::kDone) outcome.content = content;
        }
      }
      return outcomes;
    } catch (const FileAppeared&) {
      // Made meanwhile by a run that takes no lock: the batch starts over on it.
      if (start == kStarts) return OneByOne(requests, services);
    } catch (const FileError& error) {
      if (error.code() == kErrorSharingViolation && outcomes.empty()) {
        return std::vector<Outcome>(requests.size(), BusyOutcome());
      }
      // Nothing was saved: each command meets the failure, or not, on its own.
      return OneByOne(requests, services);
    } catch (const std::exception&) {
      return OneByOne(requests, services);
    }
  }
}

}  // namespace flashtool::host
