// Admission of commands: requests for one file take turns, and at most a few
// commands save at once. Waiting costs no thread: a request waiting for its turn
// is a timer and a callback, and a command holds a slot only while it holds its
// file's lock, so waits on one list never hold up a free one.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/files.h"

namespace flashtool::host {

/// How many commands save at once; further ones wait in the order they took
/// their locks.
inline constexpr int kCommandsAtOnce = 4;

/// Turns on files, one request at a time per file, first come first served. Used
/// only from the one thread that runs `context`.
class FileTurns {
 public:
  /// Held while a request's command runs; gives the turn to the next request
  /// (on the context's thread) when destroyed, on any thread.
  class Turn {
   public:
    Turn(FileTurns& turns, std::string key) : turns_(turns), key_(std::move(key)) {}
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;
    ~Turn();

    /// The command gave up waiting for the file's lock: those waiting now for a
    /// turn give up too when this turn ends, as their own wait would run past
    /// their bound.
    void FileInUse() { in_use_ = true; }

   private:
    FileTurns& turns_;
    std::string key_;
    bool in_use_ = false;
  };

  explicit FileTurns(boost::asio::io_context& context) : context_(context) {}

  /// Calls `go` with the turn on `key` once it comes, or `gave_up` at `deadline`
  /// if it has not come by then; never both, never from within this call.
  void Take(const std::string& key, std::chrono::steady_clock::time_point deadline,
            std::function<void(std::shared_ptr<Turn>)> go, std::function<void()> gave_up);

  /// Requests waiting for a turn, for tests.
  size_t Waiting() const;

  /// Forgets every waiting request, calling neither of its callbacks.
  void CancelAll();

 private:
  struct Waiter {
    explicit Waiter(boost::asio::io_context& context) : timer(context) {}
    boost::asio::steady_timer timer;
    std::function<void(std::shared_ptr<Turn>)> go;
    std::function<void()> gave_up;
    bool settled = false;
  };
  struct File {
    bool busy = false;
    std::deque<std::shared_ptr<Waiter>> waiters;
  };

  void Release(const std::string& key, bool in_use);
  void GiveUp(const std::string& key, const std::shared_ptr<Waiter>& waiter);

  boost::asio::io_context& context_;
  std::map<std::string, File> files_;
};

/// Lets at most `limit` holders in at once, in the order they asked. A leaving
/// holder hands its slot to the first waiter alone: with a hundred lists waiting,
/// waking them all for each slot costs more than the saves.
class Slots {
 public:
  explicit Slots(int limit) : limit_(limit) {}
  /// Blocks until a slot is this caller's.
  void Enter();
  /// Gives the caller's slot to the first waiter, or frees it.
  void Leave();
  /// How many wait in Enter.
  size_t Waiting();

 private:
  struct Waiter {
    std::condition_variable admitted;
    bool in = false;
  };
  const int limit_;
  std::mutex mutex_;
  std::deque<Waiter*> waiting_;  // in the order they asked
  int running_ = 0;              // slots held, the ones handed over included
};

}  // namespace flashtool::host
