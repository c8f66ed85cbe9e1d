// Sample sets on the real kernel, through the public interface.
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"
#include "tavoenergy.h"
#include "tavosample.h"

namespace {

using tavo::testing::Child;

constexpr uint64_t kAllButNetwork = TAVO_SAMPLE_ALL & ~TAVO_SAMPLE_NETWORK;

#define REQUIRE_ROOT() \
  if (!tavo::testing::is_root()) GTEST_SKIP() << "sample sets need root"

const tavo_task_sample* find(tavo_samples* set, int32_t pid) {
  for (int32_t i = 0; i < tavo_samples_num_tasks(set); ++i) {
    const tavo_task_sample* r = tavo_samples_get(set, i);
    if (r->pid == pid) return r;
  }
  return nullptr;
}

int open_descriptors() {
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
  closedir(d);
  return n - 1;  // the directory itself
}

TEST(SampleSet, PassHoldsThisProcessChildrenAndTheKernelInPidOrder) {
  REQUIRE_ROOT();
  Child a([](Child&) { tavo::testing::sleep_forever(); });
  Child b([](Child&) { tavo::testing::sleep_forever(); });
  tavo::testing::burn_cpu_ns(30'000'000);  // a few clock ticks of our own to find
  tavo_samples* set = tavo_samples_init(kAllButNetwork);
  ASSERT_NE(set, nullptr);
  EXPECT_EQ(tavo_samples_num_tasks(set), 0);
  EXPECT_EQ(tavo_samples_get(set, 0), nullptr);

  int32_t n = tavo_samples_sample(set);
  ASSERT_GT(n, 3);
  EXPECT_EQ(n, tavo_samples_num_tasks(set));
  EXPECT_LE(n, set->max_tasks);
  EXPECT_EQ(tavo_samples_get(set, -1), nullptr);
  EXPECT_EQ(tavo_samples_get(set, n), nullptr);

  const tavo_task_sample* first = tavo_samples_get(set, 0);
  EXPECT_EQ(first->pid, 0);
  EXPECT_STREQ(first->name, "kernel_task");
  for (int32_t i = 1; i < n; ++i) {
    ASSERT_LT(tavo_samples_get(set, i - 1)->pid, tavo_samples_get(set, i)->pid) << i;
  }
  for (pid_t pid : {getpid(), a.pid(), b.pid()}) {
    const tavo_task_sample* r = find(set, pid);
    ASSERT_NE(r, nullptr) << pid;
    EXPECT_STREQ(r->name, "sample_set_api_test");
    EXPECT_EQ(r->task_port, nullptr);
    EXPECT_EQ(r->network.pid, 0);
  }
  EXPECT_GT(find(set, getpid())->power.total_user + find(set, getpid())->power.total_system, 0u);

  std::vector<tavo_task_sample> copy(static_cast<size_t>(n));
  tavo_samples_to_array(set, copy.data());
  EXPECT_EQ(std::memcmp(copy.data(), set->tasks, copy.size() * sizeof copy[0]), 0);
  tavo_samples_destroy(set);
}

TEST(SampleSet, ExitedChildIsAbsentAndNothingIsLeftOpen) {
  REQUIRE_ROOT();
  tavo_samples* set = tavo_samples_init(kAllButNetwork);
  ASSERT_NE(set, nullptr);
  tavo_samples_sample(set);
  tavo_samples_sample(set);
  int baseline = open_descriptors();
  pid_t gone;
  {
    Child c([](Child&) {});
    gone = c.pid();
    c.reap();
  }
  for (int i = 0; i < 10; ++i) tavo_samples_sample(set);
  EXPECT_EQ(find(set, gone), nullptr);
  for (int32_t i = 0; i < tavo_samples_num_tasks(set); ++i)
    ASSERT_NE(tavo_samples_get(set, i)->pid, -1);
  // The backend may keep descriptors of live processes, within a quarter of
  // the limit; exited processes must not leave theirs behind.
  rlimit limit;
  getrlimit(RLIMIT_NOFILE, &limit);
  EXPECT_LE(open_descriptors(), baseline + static_cast<int>(limit.rlim_cur / 4));
  char path[64];
  snprintf(path, sizeof path, "/proc/%d", gone);
  DIR* d = opendir("/proc/self/fd");
  while (dirent* e = readdir(d)) {
    char target[256] = {};
    std::string link = std::string("/proc/self/fd/") + e->d_name;
    if (readlink(link.c_str(), target, sizeof target - 1) > 0) {
      EXPECT_NE(std::string(target).rfind(std::string(path) + "/", 0), 0u) << target;
    }
  }
  closedir(d);
  tavo_samples_destroy(set);
}

TEST(SampleSet, DifferenceShowsAChildsCpuBurn) {
  REQUIRE_ROOT();
  constexpr long long kBurn = 300'000'000;  // 0.3 s of CPU
  Child burner([](Child& self) {
    self.wait();
    tavo::testing::burn_cpu_ns(kBurn);
    self.signal();
    tavo::testing::sleep_forever();
  });
  tavo_samples* before = tavo_samples_init(kAllButNetwork);
  tavo_samples* now = tavo_samples_init(kAllButNetwork);
  tavo_samples* delta = tavo_samples_init(kAllButNetwork);
  tavo_samples_sample(before);
  burner.signal();
  ASSERT_TRUE(burner.wait());
  tavo_samples_sample(now);
  tavo_samples_delta(now, before, delta);

  ASSERT_EQ(tavo_samples_num_tasks(delta), tavo_samples_num_tasks(now));
  const tavo_task_sample* r = find(delta, burner.pid());
  ASSERT_NE(r, nullptr);
  uint64_t cpu = r->power.total_user + r->power.total_system;
  // Tick accounting: within a few 10 ms ticks of the burn.
  EXPECT_GE(cpu, static_cast<uint64_t>(kBurn) - 40'000'000u);
  EXPECT_LE(cpu, static_cast<uint64_t>(kBurn) + 60'000'000u);
  EXPECT_EQ(r->cpu_time_qos[0], cpu);
  EXPECT_EQ(r->age, find(now, burner.pid())->age);  // not a counter: comes from the newer pass
  tavo_samples_destroy(before);
  tavo_samples_destroy(now);
  tavo_samples_destroy(delta);
}

// A pid that ends between two passes and is given to a new process: the
// difference holds the new process's own counters, not what is left after
// subtracting the old one's, field by field.
TEST(SampleSet, DifferenceNeverPairsAReusedPidWithItsOldProcess) {
  REQUIRE_ROOT();
  constexpr uint64_t kFlags = TAVO_SAMPLE_CPU | TAVO_SAMPLE_AGE;
  tavo_samples* before = tavo_samples_init(kFlags);
  tavo_samples* now = tavo_samples_init(kFlags);
  tavo_samples* delta = tavo_samples_init(kFlags);
  bool reused = false;
  // Another fork on the machine may take the pid first: try again.
  for (int attempt = 0; attempt < 50 && !reused; ++attempt) {
    pid_t old_pid;
    {
      Child old_one([](Child& self) {
        int zero = open("/dev/zero", O_RDONLY | O_CLOEXEC);
        static char buf[1 << 16];
        // System time as the kernel splits it (by ticks), not CPU time
        // alone: under a sanitizer the user side of each read can take
        // most of the ticks. Bounded by 10 s of CPU.
        rusage ru{};
        timespec t{};
        do {  // clearing pages in the kernel
          for (int i = 0; i < 16; ++i) (void)!read(zero, buf, sizeof buf);
          getrusage(RUSAGE_SELF, &ru);
          clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
        } while (ru.ru_stime.tv_sec == 0 && ru.ru_stime.tv_usec < 150'000 && t.tv_sec < 10);
        self.signal();
        tavo::testing::sleep_forever();
      });
      ASSERT_TRUE(old_one.wait());
      old_pid = old_one.pid();
      ASSERT_GT(tavo_samples_sample(before), 0);
      ASSERT_NE(find(before, old_pid), nullptr);
    }  // killed and reaped
    // Placed on the pid by this fork alone: no other test's fork is given it.
    Child new_one(old_pid, [](Child& self) {
      tavo::testing::burn_cpu_ns(30'000'000);
      self.signal();
      tavo::testing::sleep_forever();
    });
    if (new_one.pid() != old_pid) continue;
    reused = true;
    ASSERT_TRUE(new_one.wait());
    ASSERT_GT(tavo_samples_sample(now), 0);
    tavo_samples_delta(now, before, delta);
    const tavo_task_sample* fresh = find(now, old_pid);
    const tavo_task_sample* d = find(delta, old_pid);
    ASSERT_NE(fresh, nullptr);
    ASSERT_NE(d, nullptr);
    EXPECT_GT(uint64_t{find(before, old_pid)->power.total_system},
              uint64_t{fresh->power.total_system});
    EXPECT_EQ(uint64_t{d->power.total_user}, uint64_t{fresh->power.total_user});
    EXPECT_EQ(uint64_t{d->power.total_system}, uint64_t{fresh->power.total_system})
        << "the old process's system time subtracted from the new one's";
    EXPECT_EQ(std::memcmp(d, fresh, sizeof *d), 0) << "the newer record stands alone";
    // The kernel is one process in both: still a difference.
    EXPECT_LT(uint64_t{find(delta, 0)->power.total_system},
              uint64_t{find(now, 0)->power.total_system});
  }
  EXPECT_TRUE(reused) << "no fork got the freed pid in 50 tries";
  tavo_samples_destroy(before);
  tavo_samples_destroy(now);
  tavo_samples_destroy(delta);
}

TEST(SampleSet, KeptPortsNameTheirProcessesUntilReleased) {
  REQUIRE_ROOT();
  Child c([](Child&) { tavo::testing::sleep_forever(); });
  tavo_samples* set = tavo_samples_init(TAVO_SAMPLE_NAME);
  ASSERT_EQ(tavo_samples_keep_ports(set), 0);
  int32_t n = tavo_samples_sample(set);
  ASSERT_GT(n, 0);
  EXPECT_EQ(tavo_samples_keep_ports(set), -1);  // only before the first pass
  for (int32_t i = 0; i < n; ++i) {
    const tavo_task_sample* r = tavo_samples_get(set, i);
    ASSERT_NE(r->task_port, nullptr);
    ASSERT_GE(r->task_port, set->task_ports);
    ASSERT_LT(r->task_port, set->task_ports + set->max_tasks);
  }
  const tavo_task_sample* child = find(set, c.pid());
  ASSERT_NE(child, nullptr);
  uint32_t port = *child->task_port;
  tavo_task_sample again;
  ASSERT_EQ(tavo_sample_task(port, &again, 0, TAVO_SAMPLE_NAME), 0);
  EXPECT_EQ(again.pid, c.pid());

  tavo_samples_release_ports(set);
  std::memset(&again, 0x5A, sizeof again);
  EXPECT_EQ(tavo_sample_task(port, &again, 0, TAVO_SAMPLE_NAME), -1);
  EXPECT_EQ(static_cast<unsigned char>(again.name[0]), 0x5A);  // untouched
  tavo_samples_destroy(set);
}

TEST(SampleSet, PassesStayConsistentWhileProcessesComeAndGo) {
  REQUIRE_ROOT();
  std::atomic<bool> stop{false};
  std::thread churn([&] {
    while (!stop.load()) {
      pid_t p = fork();
      if (p == 0) _exit(0);
      if (p > 0) waitpid(p, nullptr, 0);
    }
  });
  tavo_samples* set = tavo_samples_init(kAllButNetwork);
  for (int pass = 0; pass < 30; ++pass) {
    int32_t n = tavo_samples_sample(set);
    ASSERT_GT(n, 0);
    for (int32_t i = 0; i < n; ++i) {
      const tavo_task_sample* r = tavo_samples_get(set, i);
      ASSERT_NE(r->pid, -1);
      if (i > 0) {
        ASSERT_LT(tavo_samples_get(set, i - 1)->pid, r->pid);
      }
      ASSERT_EQ(r->name[sizeof r->name - 1], '\0');
      ASSERT_NE(r->name[0], '\0') << r->pid;
    }
  }
  stop = true;
  churn.join();
  tavo_samples_destroy(set);
}

TEST(SampleSet, CallerWhoIsNotRootGetsNullAndEacces) {
  REQUIRE_ROOT();  // to drop to another uid
  int err[2];
  ASSERT_EQ(pipe(err), 0);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(err[1], 2);
    if (setuid(65534) != 0) _exit(10);
    errno = 0;
    tavo_samples* set = tavo_samples_init(TAVO_SAMPLE_ALL);
    _exit(set == nullptr && errno == EACCES ? 0 : 11);
  }
  close(err[1]);
  int status = 0;
  waitpid(pid, &status, 0);
  char buf[256] = {};
  ssize_t n = read(err[0], buf, sizeof buf - 1);
  close(err[0]);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  ASSERT_GT(n, 0);
  EXPECT_STREQ(buf, "tavo_samples_init: Must be run as root!\n");
}

}  // namespace
