// Single samples through the public interface: each call reads the process
// afresh, whatever was sampled through the same handle just before.
#include <gtest/gtest.h>

#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "support/child_process.h"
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

}  // namespace
