// Single samples through the public interface: each call reads the process
// afresh, whatever was sampled through the same handle just before.
#include <gtest/gtest.h>

#include <grp.h>
#include <sched.h>
#include <sys/prctl.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/fd_counts.h"
#include "tavosample.h"

namespace {

using tavo::testing::Child;

// Run-queue wait of a process's main thread, in ns, from its schedstat.
uint64_t schedstat_wait(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/schedstat";
  FILE* f = std::fopen(path.c_str(), "r");
  if (f == nullptr) return 0;
  unsigned long long run = 0, wait = 0;
  int got = std::fscanf(f, "%llu %llu", &run, &wait);
  std::fclose(f);
  return got == 2 ? wait : 0;
}

void pin_to(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  sched_setaffinity(0, sizeof set, &set);
}

void spin_forever() {
  volatile unsigned long n = 0;
  for (;;) n = n + 1;
}

TEST(SingleSample, WaitThroughAHandleAfterCpuReadsAfresh) {
  cpu_set_t mine;
  ASSERT_EQ(sched_getaffinity(0, sizeof mine, &mine), 0);
  int cpu = 0;
  while (cpu < CPU_SETSIZE && !CPU_ISSET(cpu, &mine)) ++cpu;
  ASSERT_LT(cpu, CPU_SETSIZE);
  // Three spinners on one CPU: each waits on the run queue most of the time.
  Child watched([cpu](Child&) {
    pin_to(cpu);
    spin_forever();
  });
  Child rival1([cpu](Child&) {
    pin_to(cpu);
    spin_forever();
  });
  Child rival2([cpu](Child&) {
    pin_to(cpu);
    spin_forever();
  });

  uint32_t task = 0;
  ASSERT_EQ(tavo_task_for_pid(watched.pid(), &task), 0);
  tavo_task_sample cpu_sample{};
  ASSERT_EQ(tavo_sample_task(task, &cpu_sample, 0, TAVO_SAMPLE_CPU), 0);
  const uint64_t after_cpu = schedstat_wait(watched.pid());
  // Two ms more of waiting, shown by the kernel, before the next sample.
  uint64_t before_wait = after_cpu;
  for (int i = 0; i < 5000 && before_wait < after_cpu + 2'000'000; ++i) {
    usleep(1000);
    before_wait = schedstat_wait(watched.pid());
  }
  ASSERT_GE(before_wait, after_cpu + 2'000'000) << "the run queue never made it wait";

  tavo_task_sample wait_sample{};
  ASSERT_EQ(tavo_sample_task(task, &wait_sample, 0, TAVO_SAMPLE_WAIT), 0);
  EXPECT_GE(wait_sample.wait_state.total_wait_state_time, before_wait)
      << "the wait sample answered from an earlier reading";
  tavo_task_release(task);
}

// Without root every user may read most of what top shows of another user's
// process: with a mark the sampler fills it and marks the rest (storage
// counters, descriptors, PSS), through a pid and through a handle, where
// without one it fails the whole sample.
TEST(SingleSample, AnotherUsersProcessWithoutRoot) {
  if (!tavo::testing::is_root()) GTEST_SKIP() << "needs root to become nobody";
  // The library is first used in the child that has become nobody: root's
  // BPF source, loaded before a fork, would read anything.
  Child roots([](Child& c) {
    tavo::testing::burn_cpu_ns(50'000'000);
    c.signal();
    tavo::testing::sleep_forever();
  });
  ASSERT_TRUE(roots.wait());
  // From Linux 6.2 a fd directory's size is its count of descriptors, which
  // anyone who may look it up may read; before, the listing is its owner's.
  const uint64_t roots_fds = tavo::testing::descriptors_of(roots.pid());
  const bool fds_by_size = tavo::testing::fd_directory_counts();
  const pid_t pid = fork();
  if (pid == 0) {
    if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(10);
    // A changed uid leaves the process undumpable, its own /proc files root's.
    if (prctl(PR_SET_DUMPABLE, 1) != 0) _exit(10);
    // Started by an earlier test of this process, as root: still root's.
    if (std::string(tavo_process_source()) != "procfs") _exit(125);
    const uint64_t all = TAVO_SAMPLE_ALL & ~TAVO_SAMPLE_NETWORK;
    const uint64_t with_extra = all | TAVO_SAMPLE_MEMORY | TAVO_SAMPLE_PSS;
    const uint64_t kept =
        TAVO_UNREAD_DISK_BYTES | TAVO_UNREAD_PSS | (fds_by_size ? 0 : TAVO_UNREAD_FDS);
    tavo_task_sample r;
    tavo_task_extra e{};
    e.size = sizeof e;
    if (tavo_sample_pid(roots.pid(), &r, 0, all) != -1) _exit(11);
    if (tavo_sample_pid_extra(roots.pid(), &r, &e, 0, with_extra, nullptr) != -1) _exit(11);
    uint64_t unread = 0;
    if (tavo_sample_pid_extra(roots.pid(), &r, &e, 0, with_extra, &unread) != 0) _exit(12);
    if ((unread & (kept | TAVO_UNREAD_FDS)) != kept) _exit(13);
    if (r.power.total_user + r.power.total_system < 40'000'000) _exit(14);
    if (r.age == 0 || r.name[0] == '\0') _exit(15);
    if (r.diskio_bytesread != 0 || r.diskio_byteswritten != 0) _exit(16);
    // Memory, threads and faults are anyone's to read; PSS is not.
    if (e.pid != roots.pid() || e.size != sizeof e) _exit(22);
    if (e.resident_anon + e.resident_file == 0 || e.virtual_size == 0) _exit(23);
    // A sanitizer's runtime may add a thread of its own.
    if (e.threads < 1 || e.minor_faults == 0 || e.state == 0) _exit(24);
    if (e.open_fds != (fds_by_size ? roots_fds : 0)) _exit(25);
    if (e.proportional_size != 0 || e.unique_size != 0) _exit(25);
    // Without an extension its groups are not read, so nothing of them is kept.
    if (tavo_sample_pid_extra(roots.pid(), &r, nullptr, 0, with_extra, &unread) != 0) _exit(26);
    if ((unread & (TAVO_UNREAD_FDS | TAVO_UNREAD_PSS)) != 0) _exit(27);
    uint32_t task = 0;
    if (tavo_task_for_pid(roots.pid(), &task) != 0) _exit(17);
    unread = 0;
    e = tavo_task_extra{};
    e.size = sizeof e;
    if (tavo_sample_task_extra(task, &r, &e, 0, with_extra, &unread) != 0) _exit(18);
    if ((unread & (kept | TAVO_UNREAD_FDS)) != kept || r.pid != roots.pid()) _exit(19);
    if (e.pid != roots.pid() || e.threads < 1) _exit(19);
    if (e.open_fds != (fds_by_size ? roots_fds : 0)) _exit(19);
    tavo_task_release(task);
    // Its own process: nothing is kept from it.
    if (tavo_sample_pid_extra(getpid(), &r, &e, 0, with_extra, &unread) != 0 || unread != 0)
      _exit(20);
    if (e.open_fds < 3 || e.proportional_size == 0) _exit(20);
    e.size = 4;
    errno = 0;
    if (tavo_sample_pid_extra(getpid(), &r, &e, 0, with_extra, &unread) != -1 || errno != EINVAL)
      _exit(21);
    if (tavo_sample_pid_extra(getpid(), nullptr, nullptr, 0, all, &unread) != -1) _exit(21);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 125) GTEST_SKIP() << "the library was started as root before";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
