// Where task_energy comes from, through the public interface: the sysfs tree
// and the model that the environment names when the library starts. The
// library looks once, at its first use: each test here needs a process of its
// own, as CTest gives it.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include "support/child_process.h"
#include "support/fake_sysfs.h"
#include "tavosample.h"

namespace {

using tavo::testing::FakeSysfs;

TEST(EnergySourceApi, NamesTheCountersOfTheTreeInTheEnvironment) {
  FakeSysfs tree;
  tree.rapl_zone("intel-rapl:0", "package-0", 100);
  tree.rapl_zone("intel-rapl:0:0", "core", 100);
  tree.rapl_zone("intel-rapl:0:1", "dram", 100);
  ASSERT_EQ(setenv("TAVO_SYSFS_ROOT", tree.root().c_str(), 1), 0);
  ASSERT_EQ(setenv("TAVO_POWER_MODEL", "10,50", 1), 0);  // counters win
  char zones[256];
  EXPECT_STREQ(tavo_energy_source(zones, sizeof zones), "rapl");
  EXPECT_STREQ(zones, "intel-rapl:0 package-0, intel-rapl:0:1 dram");
  char tiny[8];
  EXPECT_STREQ(tavo_energy_source(tiny, sizeof tiny), "rapl");
  EXPECT_STREQ(tiny, "intel-r") << "cut, and terminated";
  EXPECT_STREQ(tavo_energy_source(nullptr, 0), "rapl");
  EXPECT_STREQ(tavo_energy_source(zones, 0), "rapl");

  if (geteuid() != 0) GTEST_SKIP() << "sample sets need root";
  tavo_samples* set = tavo_samples_init(TAVO_SAMPLE_CPU);
  ASSERT_NE(set, nullptr);
  ASSERT_GT(tavo_samples_sample(set), 0);
  tree.write_uj(tree.rapl_energy("intel-rapl:0"), 2'100);
  tree.write_uj(tree.rapl_energy("intel-rapl:0:0"), 9'100);
  tree.write_uj(tree.rapl_energy("intel-rapl:0:1"), 600);
  tavo_samples* now = tavo_samples_init(TAVO_SAMPLE_CPU);
  tavo_samples* delta = tavo_samples_init(TAVO_SAMPLE_CPU);
  ASSERT_GT(tavo_samples_sample(now), 0);
  tavo_samples_delta(now, set, delta);
  uint64_t sum = 0;
  for (int32_t i = 0; i < tavo_samples_num_tasks(delta); ++i)
    sum += tavo_samples_get(delta, i)->task_energy;
  EXPECT_EQ(sum, (2'000 + 500) * 1000u) << "nJ: the package and its dram, not its core";
  tavo_samples_destroy(set);
  tavo_samples_destroy(now);
  tavo_samples_destroy(delta);
}

TEST(EnergySourceApi, TheModelOnlyWhereThereAreNoCounters) {
  FakeSysfs empty;
  ASSERT_EQ(setenv("TAVO_SYSFS_ROOT", empty.root().c_str(), 1), 0);
  ASSERT_EQ(setenv("TAVO_POWER_MODEL", "12.5,80", 1), 0);
  char zones[256];
  EXPECT_STREQ(tavo_energy_source(zones, sizeof zones), "model");
  EXPECT_STREQ(zones, "declared: idle 12.5 W, busy 80 W");
}

TEST(EnergySourceApi, NoneByDefaultAndForAMalformedModel) {
  FakeSysfs empty;
  ASSERT_EQ(setenv("TAVO_SYSFS_ROOT", empty.root().c_str(), 1), 0);
  ASSERT_EQ(setenv("TAVO_POWER_MODEL", "80,12.5", 1), 0);
  char zones[256];
  EXPECT_STREQ(tavo_energy_source(zones, sizeof zones), "none");
  EXPECT_STREQ(zones, "no energy counters found");
}

// Processes that exit while a pass walks them: every pass's growth, pid 0
// included, is still the machine's energy over it. A churn of short-lived
// children (each burns a little CPU so that it has a share) runs beside the
// passes; the counter moves 10 J between passes and never during one.
TEST(EnergySourceApi, PassesAddUpWhileProcessesExitDuringThem) {
  if (geteuid() != 0) GTEST_SKIP() << "sample sets need root";
  FakeSysfs tree;
  uint64_t uj = 1'000'000;
  tree.rapl_zone("intel-rapl:0", "package-0", uj);
  ASSERT_EQ(setenv("TAVO_SYSFS_ROOT", tree.root().c_str(), 1), 0);
  ASSERT_STREQ(tavo_energy_source(nullptr, 0), "rapl");

  std::atomic<bool> stop{false};
  auto churn = [&] {
    while (!stop.load()) {
      pid_t pid = fork();
      if (pid == 0) {
        tavo::testing::burn_cpu_ns(2'000'000);
        _exit(0);
      }
      if (pid > 0) waitpid(pid, nullptr, 0);
    }
  };
  std::thread churns[2] = {std::thread(churn), std::thread(churn)};
  constexpr uint64_t kFlags = TAVO_SAMPLE_CPU | TAVO_SAMPLE_AGE | TAVO_SAMPLE_NAME;
  tavo_samples* sets[2] = {tavo_samples_init(kFlags), tavo_samples_init(kFlags)};
  tavo_samples* delta = tavo_samples_init(kFlags);
  ASSERT_GT(tavo_samples_sample(sets[0]), 0);
  int short_passes = 0;
  uint64_t worst_nj = 0;
  // 150 passes, or as many as a sanitizer's build makes in 60 s on a busy
  // machine: the bound only keeps a slow build within its time.
  constexpr int kPasses = 150;
  timespec start, now_ts;
  clock_gettime(CLOCK_MONOTONIC, &start);
  int passes = 0;
  for (int pass = 1; pass <= kPasses; ++pass) {
    clock_gettime(CLOCK_MONOTONIC, &now_ts);
    if (now_ts.tv_sec - start.tv_sec > 60) break;
    ++passes;
    uj += 10'000'000;  // 10 J
    tree.write_uj(tree.rapl_energy("intel-rapl:0"), uj);
    tavo_samples* now = sets[pass % 2];
    tavo_samples* before = sets[1 - pass % 2];
    ASSERT_GT(tavo_samples_sample(now), 0);
    tavo_samples_delta(now, before, delta);
    uint64_t sum = 0;
    for (int32_t i = 0; i < tavo_samples_num_tasks(delta); ++i)
      sum += tavo_samples_get(delta, i)->task_energy;
    if (sum != 10'000'000'000u) {
      ++short_passes;
      const uint64_t off = sum > 10'000'000'000u ? sum - 10'000'000'000u : 10'000'000'000u - sum;
      worst_nj = std::max(worst_nj, off);
    }
  }
  stop = true;
  for (std::thread& t : churns) t.join();
  EXPECT_EQ(short_passes, 0) << "of " << passes << " passes; worst " << worst_nj << " nJ off";
  EXPECT_GE(passes, 20);
  for (tavo_samples* s : sets) tavo_samples_destroy(s);
  tavo_samples_destroy(delta);
}

// A process that lives and dies between two passes takes its share with it:
// each interval's live growth, exited growth and the kernel's still add up to
// the machine's energy, and the exit's share is no longer pid 0's.
TEST(EnergySourceApi, ExitedProcessesCarryTheirShareAndIntervalsStillAddUp) {
  if (geteuid() != 0) GTEST_SKIP() << "sample sets need root";
  FakeSysfs tree;
  uint64_t uj = 1'000'000;
  tree.rapl_zone("intel-rapl:0", "package-0", uj);
  ASSERT_EQ(setenv("TAVO_SYSFS_ROOT", tree.root().c_str(), 1), 0);
  ASSERT_STREQ(tavo_energy_source(nullptr, 0), "rapl");
  constexpr uint64_t kFlags =
      TAVO_SAMPLE_CPU | TAVO_SAMPLE_AGE | TAVO_SAMPLE_NAME | TAVO_SAMPLE_EXITS;
  tavo_samples* sets[2] = {tavo_samples_init(kFlags), tavo_samples_init(kFlags)};
  ASSERT_NE(sets[0], nullptr);
  if (std::strcmp(tavo_exit_source(), "none") == 0) GTEST_SKIP() << "no exit source";
  tavo_samples* live = tavo_samples_init(kFlags);
  tavo_samples* ended = tavo_samples_init(kFlags);
  ASSERT_GT(tavo_samples_sample(sets[0]), 0);
  uint64_t children_nj = 0;
  for (int interval = 1; interval <= 4; ++interval) {
    SCOPED_TRACE(interval);
    pid_t child = fork();
    if (child == 0) {
      tavo::testing::burn_cpu_ns(40'000'000);
      _exit(0);
    }
    ASSERT_GT(child, 0);
    waitpid(child, nullptr, 0);
    uj += 10'000'000;  // 10 J
    tree.write_uj(tree.rapl_energy("intel-rapl:0"), uj);
    tavo_samples* now = sets[interval % 2];
    tavo_samples* before = sets[1 - interval % 2];
    ASSERT_GT(tavo_samples_sample(now), 0);
    tavo_samples_delta(now, before, live);
    tavo_samples_exited_delta(now, before, ended);
    uint64_t sum = 0;
    for (int32_t i = 0; i < tavo_samples_num_tasks(live); ++i)
      sum += tavo_samples_get(live, i)->task_energy;
    uint64_t child_nj = 0;
    bool found = false;
    for (int32_t i = 0; i < tavo_samples_num_tasks(ended); ++i) {
      const tavo_task_sample* r = tavo_samples_get(ended, i);
      sum += r->task_energy;
      if (r->pid == child) {
        child_nj = r->task_energy;
        found = true;
      }
    }
    EXPECT_EQ(sum, 10'000'000'000u);
    ASSERT_TRUE(found) << "the child's exit was not caught";
    EXPECT_GT(child_nj, 0u);
    children_nj += child_nj;
  }
  EXPECT_GT(children_nj, 0u);
  for (tavo_samples* s : sets) tavo_samples_destroy(s);
  tavo_samples_destroy(live);
  tavo_samples_destroy(ended);
}

}  // namespace
