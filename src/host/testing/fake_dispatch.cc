#include "host/testing/fake_dispatch.h"

#include <unistd.h>

#include <cstdlib>

namespace tavo::host::fake {

class FakeQueue final : public Queue {
 public:
  FakeQueue(std::shared_ptr<FakeDispatcher> dispatcher, size_t id)
      : dispatcher_(std::move(dispatcher)), id_(id) {}
  ~FakeQueue() override { dispatcher_->forget(id_); }
  void async(std::function<void()> fn) override { dispatcher_->post(id_, std::move(fn)); }
  void sync(const std::function<void()>& fn) override { dispatcher_->sync(id_, fn); }

 private:
  std::shared_ptr<FakeDispatcher> dispatcher_;
  size_t id_;
};

class FakeSemaphore final : public Semaphore {
 public:
  FakeSemaphore(std::shared_ptr<FakeDispatcher> dispatcher, long value)
      : dispatcher_(std::move(dispatcher)), value_(value) {}
  void wait() override { dispatcher_->wait(&value_); }
  void signal() override { dispatcher_->signal(&value_); }

 private:
  std::shared_ptr<FakeDispatcher> dispatcher_;
  long value_;  // guarded by the dispatcher's lock
};

std::shared_ptr<FakeDispatcher> FakeDispatcher::create() {
  return std::shared_ptr<FakeDispatcher>(new FakeDispatcher());
}

std::unique_ptr<Queue> FakeDispatcher::make_queue(const char* label) {
  size_t id;
  {
    std::lock_guard<std::mutex> lock(mu_);
    id = labels_.size();
    labels_.emplace_back(label ? label : "");
    running_.push_back(false);
  }
  return std::make_unique<FakeQueue>(shared_from_this(), id);
}

std::unique_ptr<Semaphore> FakeDispatcher::make_semaphore(long value) {
  if (value < 0) {
    fail("semaphore created with a negative count");
    value = 0;
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    semaphore_values_.push_back(value);
  }
  return std::make_unique<FakeSemaphore>(shared_from_this(), value);
}

void FakeDispatcher::post(size_t queue, std::function<void()> fn) {
  std::lock_guard<std::mutex> lock(mu_);
  pending_.push_back(Item{queue, std::move(fn)});
}

void FakeDispatcher::forget(size_t queue) {
  std::lock_guard<std::mutex> lock(mu_);
  std::erase_if(pending_, [queue](const Item& item) { return item.queue == queue; });
}

void FakeDispatcher::run(size_t queue, const std::function<void()>& fn) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    running_[queue] = true;
  }
  fn();
  std::lock_guard<std::mutex> lock(mu_);
  running_[queue] = false;
}

bool FakeDispatcher::run_next() {
  std::function<void()> fn;
  size_t queue = 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = pending_.begin();
    while (it != pending_.end() && running_[it->queue]) ++it;
    if (it == pending_.end()) return false;
    queue = it->queue;
    fn = std::move(it->fn);
    pending_.erase(it);
  }
  run(queue, fn);
  return true;
}

bool FakeDispatcher::run_next_of(size_t queue) {
  std::function<void()> fn;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = pending_.begin();
    while (it != pending_.end() && it->queue != queue) ++it;
    if (it == pending_.end()) return false;
    fn = std::move(it->fn);
    pending_.erase(it);
  }
  run(queue, fn);
  return true;
}

size_t FakeDispatcher::drain() {
  size_t ran = 0;
  while (run_next()) ++ran;
  return ran;
}

size_t FakeDispatcher::pending() const {
  std::lock_guard<std::mutex> lock(mu_);
  return pending_.size();
}

void FakeDispatcher::sync(size_t queue, const std::function<void()>& fn) {
  size_t ahead = 0;
  std::string label;
  bool own = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    own = running_[queue];
    label = labels_[queue];
    for (const Item& item : pending_) ahead += item.queue == queue;
  }
  if (own) {
    fail("sync called from the queue's own closure (queue \"" + label + "\")");
    return;
  }
  // Only what was queued before the call runs ahead of the closure; what
  // those closures queue comes after it, as on a real queue.
  for (size_t i = 0; i < ahead && run_next_of(queue); ++i) {
  }
  run(queue, fn);
}

void FakeDispatcher::wait(long* value) {
  for (;;) {
    size_t stuck = 0;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (*value > 0) {
        --*value;
        return;
      }
      stuck = pending_.size();
    }
    if (!run_next()) {
      fail("semaphore wait that nothing can signal: count 0, " +
           (stuck == 0 ? std::string("no closure queued")
                       : std::to_string(stuck) + " closure(s) queued behind a running one"));
      return;
    }
  }
}

void FakeDispatcher::signal(long* value) {
  std::lock_guard<std::mutex> lock(mu_);
  ++*value;
}

std::vector<std::string> FakeDispatcher::queue_labels() const {
  std::lock_guard<std::mutex> lock(mu_);
  return labels_;
}

std::vector<long> FakeDispatcher::semaphore_values() const {
  std::lock_guard<std::mutex> lock(mu_);
  return semaphore_values_;
}

void FakeDispatcher::set_failure_handler(FailureHandler handler) {
  std::lock_guard<std::mutex> lock(mu_);
  on_failure_ = std::move(handler);
}

void FakeDispatcher::fail(const std::string& what) {
  FailureHandler handler;
  {
    std::lock_guard<std::mutex> lock(mu_);
    handler = on_failure_;
  }
  if (handler) {
    handler(what);
    return;
  }
  std::string text = "FakeHost: " + what + "\n";
  ssize_t ignored = ::write(STDERR_FILENO, text.data(), text.size());
  (void)ignored;
  std::abort();
}

}  // namespace tavo::host::fake
