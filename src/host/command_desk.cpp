#include "host/command_desk.h"

#include <boost/asio/post.hpp>
#include <optional>
#include <thread>
#include <utility>

#include "base/errors.h"
#include "exchange/command_form.h"
#include "exchange/paths.h"
#include "host/list_batch.h"
#include "platform/encoding.h"

namespace flashtool::host {

namespace {

// Work reports its own failures; whatever escapes it (no memory) ends that work
// alone, never the host.
void RunCaught(const std::function<void()>& work) {
  try {
    work();
  } catch (const std::exception&) {
  }
}

}  // namespace

struct Offload::Shared {
  std::mutex mutex;
  std::condition_variable changed;             // a read to do, or closed: for the readers
  std::condition_variable finished;            // Run's work all done: for Close
  boost::asio::io_context* network = nullptr;  // null once closed
  std::deque<std::pair<std::function<void()>, std::function<void()>>> reads;
  using Work = std::pair<std::function<void()>, std::function<void()>>;
  // A thread of Run's waiting for work, which Run hands to it directly.
  struct Idle {
    std::condition_variable given;
    std::optional<Work> work;
  };
  // Run's waiting threads, the one that finished last at the back: work goes to it,
  // so that a burst is served by as few threads as it needs, and those it does not
  // need stay idle long enough to end instead of each getting work now and then.
  std::vector<Idle*> idle;
  int running = 0;  // work given to Run and not yet done

  // A thread for Run's work: runs `first`, then what comes, and ends once closed or
  // after a moment without work (work comes in bursts; an idle thread is gone soon
  // after).
  static void RunThread(std::shared_ptr<Shared> shared, Work first) {
    std::unique_lock lock(shared->mutex);
    std::optional<Work> work = std::move(first);
    for (;;) {
      lock.unlock();
      RunCaught(work->first);
      work->first = nullptr;
      lock.lock();
      shared->Back(std::move(work->second));
      work.reset();
      // Only Close waits for this: the readers sleep on.
      if (--shared->running == 0) shared->finished.notify_all();
      if (shared->network == nullptr) return;
      Idle me;
      shared->idle.push_back(&me);
      if (!me.given.wait_for(lock, std::chrono::milliseconds(50),
                             [&] { return me.work.has_value() || shared->network == nullptr; })) {
        std::erase(shared->idle, &me);
        return;
      }
      if (!me.work) {  // closed; Close took it off the list
        return;
      }
      work = std::move(me.work);
    }
  }

  // Under `mutex`: hands `done` back unless closed.
  void Back(std::function<void()> done) {
    if (network != nullptr) boost::asio::post(*network, std::move(done));
  }
};

Offload::Offload(boost::asio::io_context& network, size_t readers)
    : shared_(std::make_shared<Shared>()) {
  shared_->network = &network;
  for (size_t i = 0; i < readers; ++i) {
    std::thread([shared = shared_] {
      std::unique_lock lock(shared->mutex);
      for (;;) {
        shared->changed.wait(lock,
                             [&] { return shared->network == nullptr || !shared->reads.empty(); });
        if (shared->network == nullptr) return;
        auto [work, done] = std::move(shared->reads.front());
        shared->reads.pop_front();
        lock.unlock();
        RunCaught(work);
        work = nullptr;
        lock.lock();
        shared->Back(std::move(done));
        done = nullptr;  // a dropped one is gone before the lock is
      }
    }).detach();
  }
}

Offload::~Offload() { Close(); }

void Offload::Read(std::function<void()> work, std::function<void()> done) {
  const std::lock_guard lock(shared_->mutex);
  if (shared_->network == nullptr) return;
  shared_->reads.emplace_back(std::move(work), std::move(done));
  shared_->changed.notify_one();
}

bool Offload::Run(std::function<void()> work, std::function<void()> done) {
  const std::lock_guard lock(shared_->mutex);
  if (shared_->network == nullptr) return false;
  if (!shared_->idle.empty()) {
    Shared::Idle* thread = shared_->idle.back();
    shared_->idle.pop_back();
    thread->work.emplace(std::move(work), std::move(done));
    thread->given.notify_one();
  } else {
    // No thread is free: a new one, so that no work waits for another's.
    try {
      std::thread(&Shared::RunThread, shared_, Shared::Work(std::move(work), std::move(done)))
          .detach();
    } catch (const std::system_error&) {
      return false;
    }
  }
  ++shared_->running;
  return true;
}

void Offload::Close() {
  std::unique_lock lock(shared_->mutex);
  shared_->network = nullptr;
  shared_->reads.clear();
  shared_->changed.notify_all();
  for (Shared::Idle* thread : shared_->idle) thread->given.notify_one();
  shared_->idle.clear();
  shared_->finished.wait(lock, [&] { return shared_->running == 0; });
}

namespace {

/// A list opened for reading, with its lock held until it is closed.
class LockedFile : public ReadableFile {
 public:
  LockedFile(std::unique_ptr<ReadableFile> file, std::unique_ptr<FileLock> lock)
      : lock_(std::move(lock)), file_(std::move(file)) {}
  std::uint64_t Size() const override { return file_->Size(); }
  size_t Read(char* buffer, size_t n) override { return file_->Read(buffer, n); }
  std::string FinalName() const override { return file_->FinalName(); }
  std::string Version() const override { return file_->Version(); }

 private:
  std::unique_ptr<FileLock> lock_;  // let go after the file is closed
  std::unique_ptr<ReadableFile> file_;
};

}  // namespace

/// A command's view of the folder: the one list it names, opened once as it takes
/// the lock (Folder::OpenList: its own name, no link, no other name), then read and
/// saved as that opened file. A slot of `slots` is taken after the lock and held as
/// long as it: saves in one folder contend for the disk and the journal, so a few at
/// a time get more done than all at once.
class CommandDesk::RunFiles : public FileSystem {
 public:
  RunFiles(Folder& folder, Slots& slots) : folder_(folder), slots_(slots) {}
  bool FileExists(const std::string& path) override { return Opened(path).Exists(); }
  std::string ReadFile(const std::string& path, size_t line_limit) override {
    return Opened(path).Read(line_limit);
  }
  void SaveFile(const std::string& path, std::span<const std::string_view> parts) override {
    Opened(path).Save(parts);
  }
  using FileSystem::Lock;
  using FileSystem::SaveFile;
  std::unique_ptr<FileLock> Lock(const std::string& path, Deadline deadline) override {
    list_ = folder_.OpenList(path, deadline);
    path_ = path;
    if (list_->Size() > kLargestList) {
      const auto size = list_->Size();
      list_.reset();
      throw FileError(kErrorAccessDenied, "it is " + std::to_string(size) +
                                              " bytes, more than any list this host writes (" +
                                              std::to_string(kLargestList) + ")");
    }
    return std::make_unique<Held>(*this);
  }

 private:
  class Held : public FileLock {
   public:
    explicit Held(RunFiles& files) : files_(files) { files_.slots_.Enter(); }
    ~Held() override {
      files_.list_.reset();
      files_.slots_.Leave();
    }

   private:
    RunFiles& files_;
  };

  // A command touches only the list it locked.
  OpenedList& Opened(const std::string& path) {
    if (list_ == nullptr || path != path_) throw FileError(kErrorAccessDenied);
    return *list_;
  }

  Folder& folder_;
  Slots& slots_;
  std::unique_ptr<OpenedList> list_;
  std::string path_;
};

CommandDesk::CommandDesk(boost::asio::io_context& network, Offload& offload, Setup setup)
    : offload_(offload), setup_(std::move(setup)), turns_(network) {}

CommandDesk::~CommandDesk() = default;

void CommandDesk::Run(Request request, std::string path, Clock::time_point arrived,
                      std::function<void(Outcome)> done) {
  request.file = path;  // the one name, already checked
  const auto found = queues_.find(path);
  if (found != queues_.end()) {
    // The list's turn is asked for already: this command goes with the others.
    found->second.push_back({std::move(request), std::move(done)});
    return;
  }
  queues_[path].push_back({std::move(request), std::move(done)});
  // The wait for the turn and the one for the lock share one deadline, the first
  // command's: a turn is held only by commands that have the lock or are waiting
  // for it, and when that wait fails, so do those waiting behind it.
  AskTurn(path, arrived + std::chrono::milliseconds(kLockWaitMs));
}

void CommandDesk::AskTurn(const std::string& path, Clock::time_point deadline) {
  turns_.Take(
      path, deadline,
      [this, path, deadline](std::shared_ptr<FileTurns::Turn> turn) {
        const auto found = queues_.find(path);
        if (found == queues_.end()) return;  // cancelled
        std::vector<Waiting> batch = std::move(found->second);
        queues_.erase(found);
        RunTogether(path, std::move(batch), std::move(turn), deadline);
      },
      [this, path] {
        const auto found = queues_.find(path);
        if (found == queues_.end()) return;
        std::vector<Waiting> batch = std::move(found->second);
        queues_.erase(found);
        for (Waiting& waiting : batch) waiting.done(BusyOutcome());
      });
}

void CommandDesk::RunTogether(const std::string& path, std::vector<Waiting> batch,
                              std::shared_ptr<FileTurns::Turn> turn, Deadline deadline) {
  auto requests = std::make_shared<std::vector<Request>>();
  auto dones = std::make_shared<std::vector<std::function<void(Outcome)>>>();
  for (Waiting& waiting : batch) {
    requests->push_back(std::move(waiting.request));
    dones->push_back(std::move(waiting.done));
  }
  auto outcomes = std::make_shared<std::vector<Outcome>>();
  const bool started = offload_.Run(
      [this, path, requests, outcomes, deadline, turn = std::move(turn)]() mutable {
        RunFiles files(*setup_.folder, slots_);
        const Services services{.files = files,
                                .date_text = setup_.date_text,
                                .work_dir = setup_.work_dir,
                                .display_text = ExternalToUtf8,
                                .read_back = true,
                                .deadline = deadline};
        *outcomes = RunBatch(*requests, services, path);
        for (const Outcome& outcome : *outcomes) {
          if (outcome.kind == Outcome::Kind::kFailed &&
              outcome.error_code == kErrorSharingViolation) {
            turn->FileInUse();
          }
        }
        turn.reset();
      },
      [outcomes, dones] {
        for (size_t i = 0; i < dones->size(); ++i) (*dones)[i](std::move((*outcomes)[i]));
      });
  if (!started) {
    for (auto& done : *dones) done(BusyOutcome());
  }
}

void CommandDesk::ReadList(std::string path, Clock::time_point arrived,
                           std::function<void(ListRead)> done) {
  const auto deadline = arrived + std::chrono::milliseconds(kLockWaitMs);
  auto shared_done = std::make_shared<std::function<void(ListRead)>>(std::move(done));
  turns_.Take(
      path, deadline,
      [this, path, shared_done, deadline](std::shared_ptr<FileTurns::Turn> turn) {
        auto read = std::make_shared<ListRead>();
        const bool started = offload_.Run(
            [this, path, read, deadline, turn = std::move(turn)]() mutable {
              try {
                auto lock = setup_.folder->Lock(path, deadline);
                auto file = setup_.folder->OpenForReading(path);
                read->final_name = file->FinalName();
                read->file = std::make_shared<LockedFile>(std::move(file), std::move(lock));
              } catch (const FileError& error) {
                read->error = error.code();
                if (error.code() == kErrorSharingViolation) turn->FileInUse();
              } catch (const std::exception&) {
                read->error = -1;  // out of memory, most likely
              }
              turn.reset();
            },
            [read, shared_done] { (*shared_done)(std::move(*read)); });
        if (!started)
          (*shared_done)(ListRead{.error = kErrorSharingViolation, .file = {}, .final_name = {}});
      },
      [shared_done] {
        (*shared_done)(ListRead{.error = kErrorSharingViolation, .file = {}, .final_name = {}});
      });
}

}  // namespace flashtool::host
