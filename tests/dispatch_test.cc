// The Linux serial queues and semaphores, with real threads: meant to be run
// under ThreadSanitizer as well, which turns a broken exclusivity into a
// reported race.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "host/emulated/dispatch.h"

namespace tavo::host::emulated {
namespace {

int thread_count() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("Threads:", 0) == 0) return std::atoi(line.c_str() + 8);
  return -1;
}

// A joined thread may still be counted for a moment: join returns when the
// thread has let go of its stack, a little before the kernel drops it from the
// process. The count once it is `expected`, or the last one seen after 5 s.
int thread_count_reaching(int expected) {
  int n = thread_count();
  for (int i = 0; i < 5000 && n != expected; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    n = thread_count();
  }
  return n;
}

// The count once it has held still for 20 ms (at most 5 s).
int settled_thread_count() {
  int n = thread_count();
  for (int i = 0, still = 0; i < 5000 && still < 20; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    int m = thread_count();
    still = m == n ? still + 1 : 0;
    n = m;
  }
  return n;
}

TEST(SerialQueueTest, RunsClosuresInSubmissionOrder) {
  auto q = make_serial_queue("order");
  std::vector<int> seen;  // touched only on the queue and after sync
  for (int i = 0; i < 2000; ++i) q->async([&seen, i] { seen.push_back(i); });
  bool ran = false;
  q->sync([&] { ran = true; });
  EXPECT_TRUE(ran);
  ASSERT_EQ(seen.size(), 2000u);
  for (int i = 0; i < 2000; ++i) ASSERT_EQ(seen[i], i);
}

TEST(SerialQueueTest, SyncRunsExclusivelyWithTheQueuesOtherClosures) {
  auto q = make_serial_queue("exclusive");
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  long plain = 0;  // a race on this is what ThreadSanitizer would report
  auto body = [&] {
    if (inside.fetch_add(1) != 0) overlaps.fetch_add(1);
    ++plain;
    inside.fetch_sub(1);
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        if ((i + t) % 2) q->sync(body);
        else q->async(body);
      }
    });
  }
  for (auto& th : threads) th.join();
  q->sync([] {});
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(plain, 2000);
}

TEST(SerialQueueTest, AsyncAfterSyncRunsAfterIt) {
  auto q = make_serial_queue("after");
  std::vector<std::string> seen;
  std::atomic<bool> released{false};
  auto done = make_posix_semaphore(0);
  q->sync([&] { seen.push_back("sync"); });
  // sync returned, so its closure has run; the async one has not yet.
  EXPECT_EQ(seen, std::vector<std::string>{"sync"});
  q->async([&] {
    seen.push_back("async");
    released = true;
    done->signal();
  });
  done->wait();
  EXPECT_TRUE(released.load());
  EXPECT_EQ(seen, (std::vector<std::string>{"sync", "async"}));
}

TEST(SerialQueueTest, ManyProducersKeepEachProducersOrder) {
  constexpr int kProducers = 8;
  constexpr int kEach = 1000;
  auto q = make_serial_queue("producers");
  std::vector<std::pair<int, int>> seen;
  std::vector<std::thread> threads;
  for (int p = 0; p < kProducers; ++p) {
    threads.emplace_back([&, p] {
      for (int i = 0; i < kEach; ++i) q->async([&seen, p, i] { seen.emplace_back(p, i); });
    });
  }
  for (auto& th : threads) th.join();
  q->sync([] {});
  ASSERT_EQ(seen.size(), size_t{kProducers * kEach});
  std::vector<int> next(kProducers, 0);
  for (auto [p, i] : seen) ASSERT_EQ(i, next[p]++) << "producer " << p;
}

TEST(SerialQueueTest, WorkerStartsOnTheFirstSubmission) {
  // ThreadSanitizer starts a helper thread with the process's first thread.
  std::thread([] {}).join();
  int before = settled_thread_count();
  ASSERT_GT(before, 0);
  auto q = make_serial_queue("lazy");
  EXPECT_EQ(thread_count(), before) << "a queue that was never used holds a thread";
  q->sync([] {});
  EXPECT_EQ(thread_count(), before + 1);
  q->sync([] {});
  EXPECT_EQ(thread_count(), before + 1) << "one worker per queue";
  q.reset();
  EXPECT_EQ(thread_count_reaching(before), before) << "destruction joins the worker";
}

// A thread without room for its stack: the submission fails, nothing is
// queued, and the queue starts its worker at the next submission. In a forked
// child, with the address space limited; the sanitizers' shadow memory leaves
// no limit small enough to try.
TEST(SerialQueueTest, WorkerThatCannotStartFailsTheSubmissionOnly) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "needs a small RLIMIT_AS, which a sanitizer cannot run under";
#endif
  constexpr int kNotThrown = 1, kRanTheFailedClosure = 2, kNoRetry = 3, kNoLimit = 4;
  fflush(nullptr);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto q = make_serial_queue("no stack");
    long pages = 0;
    std::ifstream("/proc/self/statm") >> pages;
    rlimit old;
    getrlimit(RLIMIT_AS, &old);
    rlimit tight = old;
    tight.rlim_cur = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) +
                     (rlim_t{1} << 20);  // far below a thread's stack
    if (pages <= 0 || setrlimit(RLIMIT_AS, &tight) != 0) _exit(kNoLimit);
    bool failed_ran = false;
    bool thrown = false;
    try {
      q->async([&] { failed_ran = true; });
    } catch (const std::system_error&) {
      thrown = true;
    }
    setrlimit(RLIMIT_AS, &old);
    if (!thrown) _exit(kNotThrown);
    bool ran = false;
    try {
      q->sync([&] { ran = true; });
    } catch (...) {
      _exit(kNoRetry);
    }
    if (!ran) _exit(kNoRetry);
    if (failed_ran) _exit(kRanTheFailedClosure);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "killed by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(SerialQueueTest, DestructionRunsWhatIsQueued) {
  std::atomic<int> ran{0};
  {
    auto q = make_serial_queue("drain");
    for (int i = 0; i < 100; ++i) {
      q->async([&ran] {
        std::this_thread::yield();
        ran.fetch_add(1);
      });
    }
  }
  EXPECT_EQ(ran.load(), 100);
  // Never used: nothing to join.
  auto unused = make_serial_queue("unused");
  unused.reset();
}

TEST(SerialQueueTest, ClosuresMayQueueMoreOnTheirOwnQueue) {
  auto q = make_serial_queue("self");
  auto done = make_posix_semaphore(0);
  std::vector<int> seen;
  q->async([&] {
    seen.push_back(1);
    q->async([&] {
      seen.push_back(3);
      done->signal();
    });
    seen.push_back(2);
  });
  done->wait();
  EXPECT_EQ(seen, (std::vector<int>{1, 2, 3}));
}

TEST(SerialQueueDeathTest, SyncFromTheQueueItselfStopsWithAMessage) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        auto q = make_serial_queue("ostra update queue");
        q->sync([&] { q->sync([] {}); });
      },
      "sync called from the queue's own closure \\(queue \"ostra update queue\"\\)");
}

TEST(PosixSemaphoreTest, SignalBeforeWaitIsNotLost) {
  auto s = make_posix_semaphore(0);
  s->signal();
  s->signal();
  s->wait();
  s->wait();
  // And the starting count counts.
  auto one = make_posix_semaphore(1);
  one->wait();
}

TEST(PosixSemaphoreTest, WaitIsReleasedByAClosureOnAnotherQueue) {
  // The tracker's shape: a closure on one queue waits for a signal that a
  // closure on another queue gives.
  auto sample_queue = make_serial_queue("sample");
  auto update_queue = make_serial_queue("update");
  auto query_done = make_posix_semaphore(0);
  int handled = 0;
  bool saw_handled = false;
  update_queue->sync([&] {
    sample_queue->async([&] { ++handled; });
    sample_queue->async([&] { query_done->signal(); });
    query_done->wait();
    saw_handled = handled == 1;  // the signal came after the earlier closure
  });
  EXPECT_TRUE(saw_handled);
}

TEST(PosixSemaphoreTest, UsedAsALockSerialisesThreads) {
  auto lock = make_posix_semaphore(1);
  long plain = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) {
        lock->wait();
        ++plain;
        lock->signal();
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(plain, 4000);
}

void on_usr1(int) {}

TEST(PosixSemaphoreTest, SignalHandlerDoesNotEndAWait) {
  struct sigaction sa = {};
  sa.sa_handler = on_usr1;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: sem_wait sees EINTR
  struct sigaction old = {};
  ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);

  auto s = make_posix_semaphore(0);
  std::atomic<bool> waiting{false};
  std::atomic<bool> returned{false};
  std::thread waiter([&] {
    waiting = true;
    s->wait();
    returned = true;
  });
  while (!waiting) std::this_thread::yield();
  for (int i = 0; i < 5; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    pthread_kill(waiter.native_handle(), SIGUSR1);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(returned.load()) << "an interrupted wait returned without a count";
  s->signal();
  waiter.join();
  EXPECT_TRUE(returned.load());
  sigaction(SIGUSR1, &old, nullptr);
}

TEST(PosixSemaphoreDeathTest, NegativeCountStopsWithAMessage) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(make_posix_semaphore(-1), "semaphore: initial count out of range");
}

}  // namespace
}  // namespace tavo::host::emulated
