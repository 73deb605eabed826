// Where the host's blocking work runs, off the one network thread: file opens and
// reads on a few reader threads, commands on a thread each, and the desk that
// admits commands and list reads to their files (turns, slots, the list rule).
#pragma once

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "commands/commands.h"
#include "host/admission.h"
#include "platform/files.h"

namespace flashtool::host {

/// The largest list a command works on. The largest a command here writes is a
/// high-score list whose 100 places hold names as long as a request can carry
/// (kMaxBody, 64 KB, each): 6.5 MB; settings grow by at most one request's value a
/// command. A larger file is none this host wrote, and is refused with error 5
/// rather than read into memory; a GET still serves it, streamed.
inline constexpr std::uint64_t kLargestList = std::uint64_t{8} << 20;

/// Runs blocking work away from the network thread and hands each result back to
/// it. Once closed, no result is handed back (a `done` is dropped on the thread
/// that ran its work: it may hold weak references only), queued reads are
/// dropped, and a read still blocked in a slow file holds up nothing, not even
/// the host's stop: reader threads are never waited for.
class Offload {
 public:
  Offload(boost::asio::io_context& network, size_t readers);
  ~Offload();
  Offload(const Offload&) = delete;
  Offload& operator=(const Offload&) = delete;

  /// `work` on a reader thread, then `done` on the network thread. `work` may
  /// outlive this object: it must own what it uses.
  void Read(std::function<void()> work, std::function<void()> done);

  /// `work` on a thread that has nothing else to do (one left from earlier work,
  /// or a new one), so that its waits hold up no other work, then `done` on the
  /// network thread. Close waits for it. False when no thread could be had
  /// (nothing runs).
  bool Run(std::function<void()> work, std::function<void()> done);

  /// Hands back nothing more and waits for the work that Run started.
  void Close();

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

/// Admits commands and list reads to the lists of one folder: requests for one
/// list take turns, first come first served; a command holds one of
/// kCommandsAtOnce slots while it holds its list's lock; and a command reads and
/// writes only the list it opened by its own name (a link at the name, a file with
/// other names, or a file put there meanwhile is refused with error 5). A wait for a turn holds no
/// thread; a wait for a lock another program holds takes the command's own.
class CommandDesk {
 public:
  struct Setup {
    Folder* folder = nullptr;
    std::string work_dir;
    std::function<std::string()> date_text;
  };

  /// What a GET of a list found: the list, opened under its lock, which is held
  /// until `file` is gone (`error` 0), or the FileError code that stopped the read.
  struct ListRead {
    int error = 0;
    std::shared_ptr<ReadableFile> file;
    std::string final_name;
  };

  using Clock = std::chrono::steady_clock;

  CommandDesk(boost::asio::io_context& network, Offload& offload, Setup setup);
  ~CommandDesk();

  /// Runs `request` on the list at `path` (as ListFileName gives it), asked for at
  /// `arrived`; `done` gets its outcome, with the list read back under its lock,
  /// on the network thread. Commands that wait for the same list run together
  /// when its turn comes, in the order they came, with one save (RunBatch); each
  /// is answered once that save is done.
  void Run(Request request, std::string path, Clock::time_point arrived,
           std::function<void(Outcome)> done);

  /// Opens the list at `path` in its turn and under its lock, so that a save in
  /// progress is waited for, never served half done; the lock stays with the file
  /// handed back, to be streamed a piece at a time, and the turn goes at once (a
  /// command behind it waits for the lock on its own thread).
  void ReadList(std::string path, Clock::time_point arrived, std::function<void(ListRead)> done);

  /// Forgets every request still waiting for a turn (on the network thread).
  void CancelWaits() {
    turns_.CancelAll();
    queues_.clear();
  }

 private:
  class RunFiles;
  struct Waiting {
    Request request;
    std::function<void(Outcome)> done;
  };

  // Asks for the turn on `path` for the commands waiting for it.
  void AskTurn(const std::string& path, Clock::time_point deadline);
  void RunTogether(const std::string& path, std::vector<Waiting> batch,
                   std::shared_ptr<FileTurns::Turn> turn, Deadline deadline);

  // The commands waiting for each list's turn, in the order they came; a list is
  // here while its turn has been asked for and not yet come.
  std::map<std::string, std::vector<Waiting>> queues_;

  Offload& offload_;
  Setup setup_;
  FileTurns turns_;
  Slots slots_{kCommandsAtOnce};
};

}  // namespace flashtool::host
