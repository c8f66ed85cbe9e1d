// Copying and differencing sample sets.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/c_boundary.h"
#include "sampling/sample_set.h"

namespace tavo::sampling {
namespace {

tavo_task_sample rec(int32_t pid, uint64_t cpu, uint64_t age) {
  tavo_task_sample r;
  std::memset(&r, 0, sizeof r);
  r.pid = pid;
  r.power.total_user = cpu;
  r.age = age;
  return r;
}
tavo_task_sample rec(int32_t pid, uint64_t cpu) { return rec(pid, cpu, cpu * 10); }

// A set as the library leaves it, owning a malloc'ed array.
struct Set {
  explicit Set(std::vector<tavo_task_sample> records, int32_t capacity = -1) {
    int32_t n = static_cast<int32_t>(records.size());
    s.num_tasks = n;
    s.max_tasks = capacity < 0 ? n : capacity;
    s.flags = 0x55;
    s.tasks = s.max_tasks ? static_cast<tavo_task_sample*>(std::calloc(
                                static_cast<size_t>(s.max_tasks), sizeof(tavo_task_sample)))
                          : nullptr;
    if (n) std::memcpy(s.tasks, records.data(), records.size() * sizeof records[0]);
    s.task_ports = nullptr;
  }
  ~Set() { std::free(s.tasks); }
  tavo_samples s{};
};

TEST(SetDelta, PairsByPidCopiesNewProcessesAndDropsGoneOnes) {
  Set now({rec(1, 100), rec(5, 500), rec(9, 900)});
  Set before({rec(1, 40), rec(3, 1), rec(9, 850), rec(12, 1)});
  Set out({});
  samples_delta(&now.s, &before.s, &out.s);
  ASSERT_EQ(out.s.num_tasks, 3);
  EXPECT_EQ(out.s.max_tasks, 3);
  EXPECT_EQ(out.s.tasks[0].pid, 1);
  EXPECT_EQ(uint64_t{out.s.tasks[0].power.total_user}, 60u);
  EXPECT_EQ(out.s.tasks[0].age, 1000u);  // from the newer record
  EXPECT_EQ(std::memcmp(&out.s.tasks[1], &now.s.tasks[1], sizeof(tavo_task_sample)), 0);
  EXPECT_EQ(out.s.tasks[2].pid, 9);
  EXPECT_EQ(uint64_t{out.s.tasks[2].power.total_user}, 50u);
  EXPECT_EQ(out.s.flags, 0x55u);  // never written
}

TEST(SetDelta, EdgeCasesOfTheWalk) {
  struct Case {
    const char* what;
    std::vector<tavo_task_sample> now, before;
    std::vector<uint64_t> cpu;  // expected total_user of each output record
  };
  const Case cases[] = {
      {"empty now", {}, {rec(1, 1)}, {}},
      {"empty before", {rec(2, 20), rec(4, 40)}, {}, {20, 40}},
      {"before only older pids", {rec(5, 50)}, {rec(2, 20)}, {50}},
      {"before only newer pids", {rec(5, 50)}, {rec(8, 20)}, {50}},
      {"counter went down", {rec(5, 10, 300)}, {rec(5, 20, 200)}, {0}},
      {"failed slot pid at the end", {rec(3, 30), rec(-1, 9)}, {rec(3, 10)}, {20, 9}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Set now(c.now), before(c.before), out({});
    samples_delta(&now.s, &before.s, &out.s);
    ASSERT_EQ(out.s.num_tasks, static_cast<int32_t>(c.cpu.size()));
    for (size_t i = 0; i < c.cpu.size(); ++i) {
      EXPECT_EQ(out.s.tasks[i].pid, c.now[i].pid);
      EXPECT_EQ(uint64_t{out.s.tasks[i].power.total_user}, c.cpu[i]);
    }
  }
}

// A pid the older set holds may name another process in the newer one: the
// older process ended and the pid was given again. The records carry the age
// the pass read from one clock, so one process ages by the interval between
// the sets (pid 0, the kernel, is always one) while a newer holder of the pid
// is younger than that interval. Such a record stands alone, never subtracted
// from another process's counters.
TEST(SetDelta, PairsByProcessInstanceNotByPidAlone) {
  constexpr uint64_t s = 1000000000;
  struct Case {
    const char* what;
    std::vector<tavo_task_sample> now, before;
    std::vector<uint64_t> cpu;  // expected total_user of each output record
  };
  const Case cases[] = {
      {"the same processes, one interval older",
       {rec(0, 900, 100 * s), rec(7, 50, 12 * s)},
       {rec(0, 800, 99 * s), rec(7, 20, 11 * s)},
       {100, 30}},
      {"a reused pid, younger than before",
       {rec(0, 900, 100 * s), rec(7, 5, 1 * s / 2)},
       {rec(0, 800, 99 * s), rec(7, 20, 11 * s)},
       {100, 5}},
      // Older than the old holder was, yet started within the interval.
      {"a reused pid, older than the old holder was",
       {rec(0, 900, 110 * s), rec(7, 5, 6 * s)},
       {rec(0, 800, 100 * s), rec(7, 2, 1 * s)},
       {100, 5}},
      {"started just before the older set: one process",
       {rec(0, 900, 110 * s), rec(7, 5, 10 * s + 1)},
       {rec(0, 800, 100 * s), rec(7, 2, 1)},
       {100, 3}},
      // Without the AGE group no record carries its instance: pairs by pid.
      {"no ages", {rec(3, 30, 0), rec(7, 5, 0)}, {rec(3, 10, 0), rec(7, 2, 0)}, {20, 3}},
      {"ages in one set only",
       {rec(3, 30, 0), rec(7, 5, 0)},
       {rec(3, 10, 9 * s), rec(7, 2, s)},
       {20, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Set now(c.now), before(c.before), out({});
    samples_delta(&now.s, &before.s, &out.s);
    ASSERT_EQ(out.s.num_tasks, static_cast<int32_t>(c.cpu.size()));
    for (size_t i = 0; i < c.cpu.size(); ++i) {
      EXPECT_EQ(out.s.tasks[i].pid, c.now[i].pid);
      EXPECT_EQ(uint64_t{out.s.tasks[i].power.total_user}, c.cpu[i]) << "record " << i;
    }
  }
}

TEST(SetDelta, LargeEnoughOutputKeepsItsArrayAndItsTail) {
  Set now({rec(1, 10)});
  Set before({rec(1, 4)});
  Set out({rec(7, 7), rec(8, 8), rec(9, 9)}, 5);
  tavo_task_sample* array = out.s.tasks;
  samples_delta(&now.s, &before.s, &out.s);
  EXPECT_EQ(out.s.tasks, array);
  EXPECT_EQ(out.s.max_tasks, 5);
  EXPECT_EQ(out.s.num_tasks, 1);
  EXPECT_EQ(uint64_t{out.s.tasks[0].power.total_user}, 6u);
  EXPECT_EQ(out.s.tasks[1].pid, 8);  // untouched
  EXPECT_EQ(out.s.tasks[2].pid, 9);
}

TEST(SetDelta, NegativeCapacityFailsBeforeAnythingChanges) {
  Set now({rec(1, 1)});
  Set before({});
  Set out({rec(4, 4)});
  out.s.max_tasks = -1;
  errno = 0;
  tavo::c_call([&] { samples_delta(&now.s, &before.s, &out.s); });
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(out.s.num_tasks, 1);
  EXPECT_EQ(out.s.tasks[0].pid, 4);
}

TEST(SetCopy, CopiesRecordsAndLeavesFlagsPortsAndTail) {
  Set src({rec(1, 1), rec(2, 2)});
  uint32_t ports[2] = {11, 12};
  src.s.tasks[0].task_port = &ports[0];
  src.s.tasks[1].task_port = &ports[1];
  Set fresh({});
  fresh.s.flags = 0x99;
  uint32_t marker = 0;
  fresh.s.task_ports = &marker;  // not the set's while max_tasks is 0
  samples_copy(&fresh.s, &src.s);
  EXPECT_EQ(fresh.s.num_tasks, 2);
  EXPECT_EQ(fresh.s.max_tasks, 2);
  EXPECT_EQ(fresh.s.flags, 0x99u);
  EXPECT_EQ(fresh.s.task_ports, &marker);
  EXPECT_EQ(std::memcmp(fresh.s.tasks, src.s.tasks, 2 * sizeof(tavo_task_sample)), 0);
  EXPECT_EQ(fresh.s.tasks[1].task_port, &ports[1]);
  fresh.s.task_ports = nullptr;

  Set big({rec(7, 7), rec(8, 8), rec(9, 9)});
  tavo_task_sample* array = big.s.tasks;
  samples_copy(&big.s, &src.s);
  EXPECT_EQ(big.s.tasks, array);
  EXPECT_EQ(big.s.max_tasks, 3);
  EXPECT_EQ(big.s.num_tasks, 2);
  EXPECT_EQ(big.s.tasks[2].pid, 9);

  Set empty({});
  samples_copy(&big.s, &empty.s);
  EXPECT_EQ(big.s.num_tasks, 0);
  EXPECT_EQ(big.s.tasks[0].pid, 1);  // no record written
}

}  // namespace
}  // namespace tavo::sampling

namespace tavo::sampling {
namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitizedAllocator = true;  // refuses huge requests by aborting
#else
constexpr bool kSanitizedAllocator = false;
#endif

// A source that claims more records than any array can hold makes the growth
// fail before a byte is copied: the call fails with ENOMEM, the destination
// keeps its array and holds no records, and the next call works.
TEST(SetGrowth, FailedGrowthFailsTheCallAndTheCallerGoesOn) {
  if (kSanitizedAllocator) GTEST_SKIP() << "the sanitizer's allocator aborts on its own";
  struct Case {
    const char* what;
    void (*call)(tavo_samples* huge, tavo_samples* other, tavo_samples* dest);
  };
  const Case cases[] = {
      {"copy",
       [](tavo_samples* huge, tavo_samples*, tavo_samples* dest) { samples_copy(dest, huge); }},
      {"delta", [](tavo_samples* huge, tavo_samples* other,
                   tavo_samples* dest) { samples_delta(huge, other, dest); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Set huge({rec(1, 1)});
    huge.s.num_tasks = INT32_MAX;
    Set other({rec(1, 1)});
    Set dest({rec(2, 2), rec(3, 3)});
    tavo_task_sample* array = dest.s.tasks;
    errno = 0;
    tavo::c_call([&] { c.call(&huge.s, &other.s, &dest.s); });
    EXPECT_EQ(errno, ENOMEM);
    EXPECT_EQ(dest.s.tasks, array);
    EXPECT_EQ(dest.s.max_tasks, 2);
    EXPECT_EQ(dest.s.num_tasks, 0);
    huge.s.num_tasks = 1;
    errno = 0;
    tavo::c_call([&] { c.call(&huge.s, &other.s, &dest.s); });
    EXPECT_EQ(errno, 0);
    ASSERT_EQ(dest.s.num_tasks, 1);
    EXPECT_EQ(dest.s.tasks[0].pid, 1);
  }
}

}  // namespace
}  // namespace tavo::sampling
