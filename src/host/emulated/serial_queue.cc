#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "host/emulated/dispatch.h"

namespace tavo::host::emulated {
namespace {

[[noreturn]] void die(const char* what, const std::string& label) {
  char buf[256];
  int n = snprintf(buf, sizeof buf, "tavosample: %s (queue \"%s\")\n", what, label.c_str());
  if (n > 0) {
    size_t len = static_cast<size_t>(n) < sizeof buf ? static_cast<size_t>(n) : sizeof buf - 1;
    ssize_t ignored = ::write(STDERR_FILENO, buf, len);
    (void)ignored;
  }
  std::abort();
}

class SerialQueue;

// The queue whose closure the calling thread is running, if any.
thread_local const SerialQueue* current_queue = nullptr;

class SerialQueue final : public Queue {
 public:
  explicit SerialQueue(const char* label) : label_(label ? label : "") {}

  // Runs what is still queued, then joins: nothing submitted is lost.
  ~SerialQueue() override {
    if (current_queue == this) die("a queue destroyed by its own closure", label_);
    {
      std::lock_guard<std::mutex> lock(mu_);
      stopping_ = true;
    }
    ready_.notify_one();
    if (worker_.joinable()) worker_.join();
  }

  void async(std::function<void()> fn) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      // The worker first: a queue without one would lose the closure.
      if (!worker_.joinable()) start_worker();
      pending_.push_back(std::move(fn));
    }
    ready_.notify_one();
  }

  void sync(const std::function<void()>& fn) override {
    // The closure would wait for the one that waits for it.
    if (current_queue == this) die("sync called from the queue's own closure", label_);
    std::mutex done_mu;
    std::condition_variable done_cv;
    bool done = false;
    async([&] {
      fn();
      std::lock_guard<std::mutex> lock(done_mu);
      done = true;
      done_cv.notify_one();
    });
    std::unique_lock<std::mutex> lock(done_mu);
    done_cv.wait(lock, [&] { return done; });
  }

 private:
  // Called with mu_ held. Asynchronous signals stay with the caller's threads:
  // a handler that expects to interrupt the caller's sleep must not land here.
  // A thread that cannot be started (no memory for its stack, the process's
  // thread limit) is the submitter's error: the queue stays without a worker
  // and the next submission tries again.
  void start_worker() {
    sigset_t all, old;
    sigfillset(&all);
    for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS, SIGABRT}) sigdelset(&all, sig);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    try {
      worker_ = std::thread([this] { run(); });
    } catch (...) {
      pthread_sigmask(SIG_SETMASK, &old, nullptr);
      throw;
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    // The kernel keeps 15 bytes of a thread's name.
    char name[16];
    snprintf(name, sizeof name, "%s", label_.c_str());
    pthread_setname_np(worker_.native_handle(), name);
  }

  void run() {
    current_queue = this;
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      ready_.wait(lock, [this] { return stopping_ || !pending_.empty(); });
      if (pending_.empty()) break;  // stopping, and nothing left
      std::function<void()> fn = std::move(pending_.front());
      pending_.pop_front();
      lock.unlock();
      fn();
      fn = nullptr;  // captures die on the queue, before the next closure runs
      lock.lock();
    }
    current_queue = nullptr;
  }

  const std::string label_;
  std::mutex mu_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> pending_;
  bool stopping_ = false;
  std::thread worker_;
};

}  // namespace

std::unique_ptr<Queue> make_serial_queue(const char* label) {
  return std::make_unique<SerialQueue>(label);
}

}  // namespace tavo::host::emulated
