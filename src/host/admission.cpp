/*
 * Hands out turns per file key without blocking, and a bounded number of slots by blocking the
 * calling thread. A turn passes on when its Turn is destroyed: the destructor posts Release to the
 * context, which starts the next waiter or drops the file's entry. files_ has no lock and relies
 * on the context's thread, while Slots guards its state with a mutex.
 */
#include "host/admission.h"

#include <boost/asio/post.hpp>

namespace flashtool::host {

FileTurns::Turn::~Turn() {
  // The map belongs to the context's thread; a command ends on a worker. Once the
  // context has stopped, no turn is given any more.
  if (turns_.context_.stopped()) return;
  // The key and flag go into the handler by value, since this Turn is gone when it runs.
  boost::asio::post(turns_.context_, [&turns = turns_, key = std::move(key_), in_use = in_use_] {
    turns.Release(key, in_use);
  });
}

void FileTurns::Take(const std::string& key, std::chrono::steady_clock::time_point deadline,
                     std::function<void(std::shared_ptr<Turn>)> go, std::function<void()> gave_up) {
  File& file = files_[key];
  if (!file.busy) {
    file.busy = true;
    boost::asio::post(context_,
                      [this, key, go = std::move(go)] { go(std::make_shared<Turn>(*this, key)); });
    return;
  }
  auto waiter = std::make_shared<Waiter>(context_);
  waiter->go = std::move(go);
  waiter->gave_up = std::move(gave_up);
  waiter->timer.expires_at(deadline);
  // Runs on a cancel as well as on expiry, so `settled`, not the error code, decides whether
  // gave_up is due.
  waiter->timer.async_wait([this, key, waiter](const boost::system::error_code&) {
    if (waiter->settled) return;
    GiveUp(key, waiter);
    waiter->gave_up();
  });
  file.waiters.push_back(std::move(waiter));
}

size_t FileTurns::Waiting() const {
  size_t waiting = 0;
  for (const auto& [key, file] : files_) waiting += file.waiters.size();
  return waiting;
}

void FileTurns::CancelAll() {
  for (auto& [key, file] : files_) {
    for (const auto& waiter : file.waiters) {
      waiter->settled = true;
      waiter->timer.cancel();
    }
  }
  files_.clear();
}

void FileTurns::Release(const std::string& key, bool in_use) {
  const auto found = files_.find(key);
  if (found == files_.end()) return;
  File& file = found->second;
  if (in_use) {
    // The entry goes before the callbacks run, so a gave_up that calls Take for this key finds the
    // file free.
    auto waiters = std::move(file.waiters);
    files_.erase(found);
    for (const auto& waiter : waiters) {
      if (waiter->settled) continue;
      waiter->settled = true;
      waiter->timer.cancel();
      waiter->gave_up();
    }
    return;
  }
  while (!file.waiters.empty()) {
    const std::shared_ptr<Waiter> next = std::move(file.waiters.front());
    file.waiters.pop_front();
    if (next->settled) continue;
    next->settled = true;
    next->timer.cancel();
    // `busy` stays true, so a Take from inside go queues up.
    next->go(std::make_shared<Turn>(*this, key));
    return;
  }
  files_.erase(found);
}

void FileTurns::GiveUp(const std::string& key, const std::shared_ptr<Waiter>& waiter) {
  waiter->settled = true;
  const auto found = files_.find(key);
  if (found == files_.end()) return;
  auto& waiters = found->second.waiters;
  std::erase(waiters, waiter);
}

void Slots::Enter() {
  std::unique_lock lock(mutex_);
  if (waiting_.empty() && running_ < limit_) {
    ++running_;
    return;
  }
  Waiter me;
  waiting_.push_back(&me);
  me.admitted.wait(lock, [&] { return me.in; });
}

void Slots::Leave() {
  const std::lock_guard lock(mutex_);
  if (waiting_.empty()) {
    --running_;
    return;
  }
  Waiter* next = waiting_.front();
  waiting_.pop_front();
  // running_ is left alone: with a limit of 4 and 4 running, the slot changes hands and the count
  // stays 4.
  next->in = true;
  // Under the lock: the waiter, and its condition, live until it sees `in`.
  next->admitted.notify_one();
}

size_t Slots::Waiting() {
  const std::lock_guard lock(mutex_);
  return waiting_.size();
}

}  // namespace flashtool::host
