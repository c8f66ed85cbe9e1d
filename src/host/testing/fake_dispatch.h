// Queues and semaphores for tests, without threads: a queued closure runs only
// when the test drains, and a wait that nothing can satisfy is reported
// instead of hanging. FakeHost hands these out; tests rarely use this class
// directly.
//
// Order: closures of every queue of one dispatcher run oldest first, one at a
// time; a queue whose closure is running is skipped until it returns, so each
// queue stays serial even when a closure drains or waits.
//
// sync runs at once, on the calling thread: first the closures already queued
// on that queue, in order, then the given one. Closures still queued when
// their queue is destroyed are dropped.
//
// A semaphore wait with a count of 0 runs queued closures, oldest first, until
// a count is available; if none is left that can run, it reports a failure.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "host/host.h"

namespace tavo::host::fake {

// Called with a description of a misuse the fake cannot answer: a wait that
// would hang, a sync that would deadlock, memory freed twice. The default
// writes the text to the standard error stream and aborts; a test may install
// one that calls ADD_FAILURE and returns, after which the call returns without
// its effect.
using FailureHandler = std::function<void(const std::string& what)>;

class FakeDispatcher : public std::enable_shared_from_this<FakeDispatcher> {
 public:
  static std::shared_ptr<FakeDispatcher> create();

  std::unique_ptr<Queue> make_queue(const char* label);
  std::unique_ptr<Semaphore> make_semaphore(long value);

  // Runs closures until none can run; returns how many ran.
  size_t drain();
  // Runs the oldest closure that can run; false when there is none.
  bool run_next();
  size_t pending() const;

  std::vector<std::string> queue_labels() const;    // every queue made, in order
  std::vector<long> semaphore_values() const;       // initial counts, in order

  void set_failure_handler(FailureHandler handler);
  void fail(const std::string& what);

 private:
  friend class FakeQueue;
  friend class FakeSemaphore;
  FakeDispatcher() = default;

  struct Item {
    size_t queue;
    std::function<void()> fn;
  };
  void post(size_t queue, std::function<void()> fn);
  void sync(size_t queue, const std::function<void()>& fn);
  void forget(size_t queue);
  bool run_next_of(size_t queue);  // the oldest closure of that queue
  void run(size_t queue, const std::function<void()>& fn);
  void wait(long* value);
  void signal(long* value);

  mutable std::mutex mu_;
  std::deque<Item> pending_;
  std::vector<std::string> labels_;  // by queue id
  std::vector<bool> running_;        // by queue id
  std::vector<long> semaphore_values_;
  FailureHandler on_failure_;
};

}  // namespace tavo::host::fake
