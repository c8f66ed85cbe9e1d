// The task iterator's records read back, and the user/system split /proc
// makes of their raw times: pure functions over fixtures.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "host/linux/process/cputime_floors.h"
#include "host/linux/process/cputime_split.h"
#include "host/linux/process/task_records.h"

namespace tavo::host::linux_backend {
namespace {

constexpr uint64_t kMs = 1000000;

TEST(CputimeSplit, AsProcReportsIt) {
  struct Case {
    const char* what;
    CputimeRaw raw;
    uint64_t user, system;
  };
  const Case cases[] = {
      {"scaled to the exact total", {30 * kMs, 10 * kMs, 100 * kMs, 0, 0}, 75 * kMs, 25 * kMs},
      {"no system tick: all user", {0, 0, 7 * kMs, 0, 0}, 7 * kMs, 0},
      {"no user tick: all system", {0, 4 * kMs, 9 * kMs, 0, 0}, 0, 9 * kMs},
      {"total not past the last answer: the last answer",
       {30 * kMs, 10 * kMs, 50 * kMs, 40 * kMs, 20 * kMs}, 40 * kMs, 20 * kMs},
      {"system never below the last answer", {90 * kMs, 10 * kMs, 100 * kMs, 10 * kMs, 30 * kMs},
       70 * kMs, 30 * kMs},
      {"user never below the last answer", {10 * kMs, 90 * kMs, 100 * kMs, 40 * kMs, 10 * kMs},
       40 * kMs, 60 * kMs},
      // Products past 64 bits must not wrap (hours of CPU in ns times each other).
      {"wide products", {UINT64_C(1) << 50, UINT64_C(1) << 50, UINT64_C(1) << 52, 0, 0},
       UINT64_C(1) << 51, UINT64_C(1) << 51},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    uint64_t user = 1, system = 1;
    split_cputime(c.raw, &user, &system);
    EXPECT_EQ(user, c.user);
    EXPECT_EQ(system, c.system);
  }
}

// Readings of one process in turn, the kernel's state (what /proc reported
// last) as each carried it: every answer must add up to the exact total and
// neither half go below the one before.
TEST(CputimeFloors, NeitherHalfGoesDownAcrossReadings) {
  struct Reading {
    CputimeRaw raw;
    uint64_t user, system;
  };
  struct Case {
    const char* what;
    std::vector<Reading> readings;
  };
  const Case cases[] = {
      // The kernel's state stays put, as when nothing reads /proc: scaled
      // afresh, user would drop from 75 to 60 while system ticks pile up.
      {"system ticks pile up after user ones",
       {{{30 * kMs, 10 * kMs, 100 * kMs, 0, 0}, 75 * kMs, 25 * kMs},
        {{30 * kMs, 30 * kMs, 120 * kMs, 0, 0}, 75 * kMs, 45 * kMs}}},
      {"user ticks pile up after system ones",
       {{{10 * kMs, 30 * kMs, 100 * kMs, 0, 0}, 25 * kMs, 75 * kMs},
        {{50 * kMs, 30 * kMs, 110 * kMs, 0, 0}, 35 * kMs, 75 * kMs}}},
      {"a total that has not grown keeps the answer",
       {{{30 * kMs, 10 * kMs, 100 * kMs, 0, 0}, 75 * kMs, 25 * kMs},
        {{10 * kMs, 30 * kMs, 100 * kMs, 0, 0}, 75 * kMs, 25 * kMs}}},
      // /proc read in between: its later answer is taken where it fits.
      {"/proc's later answer raises the floor",
       {{{30 * kMs, 10 * kMs, 100 * kMs, 0, 0}, 75 * kMs, 25 * kMs},
        {{30 * kMs, 30 * kMs, 130 * kMs, 80 * kMs, 40 * kMs}, 80 * kMs, 50 * kMs}}},
      {"/proc's answer that does not fit beside ours is left",
       {{{30 * kMs, 10 * kMs, 100 * kMs, 0, 0}, 75 * kMs, 25 * kMs},
        {{30 * kMs, 30 * kMs, 110 * kMs, 40 * kMs, 60 * kMs}, 75 * kMs, 35 * kMs}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CputimeFloors floors;
    const ProcessInstance p{.pid = 7, .inode = 9, .start_ticks = 100};
    uint64_t pass = 1;
    for (const Reading& r : c.readings) {
      uint64_t user = 1, system = 1;
      floors.split(p, r.raw, pass++, &user, &system);
      EXPECT_EQ(user, r.user);
      EXPECT_EQ(system, r.system);
    }
  }
}

TEST(CputimeFloors, AReusedPidStartsAfreshAndTheUnseenAreForgotten) {
  CputimeFloors floors;
  const ProcessInstance old_one{.pid = 7, .inode = 9, .start_ticks = 100};
  const ProcessInstance new_one{.pid = 7, .inode = 11, .start_ticks = 300};
  uint64_t user = 0, system = 0;
  floors.split(old_one, CputimeRaw{30 * kMs, 10 * kMs, 100 * kMs, 0, 0}, 1, &user, &system);
  floors.split(new_one, CputimeRaw{10 * kMs, 30 * kMs, 8 * kMs, 0, 0}, 2, &user, &system);
  EXPECT_EQ(user, 2 * kMs) << "the old instance's floor is not the new one's";
  EXPECT_EQ(system, 6 * kMs);
  EXPECT_EQ(floors.size(), 1u);
  floors.sweep(3);
  EXPECT_EQ(floors.size(), 0u);
}

tavo_task_record record(uint32_t pid, const std::string& name) {
  tavo_task_record r{};
  r.pid = pid;
  r.name_len = static_cast<uint32_t>(name.size());
  r.size = TAVO_TASK_RECORD_HEAD + r.name_len;
  std::memcpy(r.name, name.data(), name.size());
  return r;
}

std::string bytes(const tavo_task_record& r) {
  return std::string(reinterpret_cast<const char*>(&r), r.size);
}

TEST(TaskRecordReader, WalksUnalignedRecords) {
  const std::string name255(255, 'n');
  const std::string all = bytes(record(7, "sh")) + bytes(record(8, "")) + bytes(record(9, name255));
  TaskRecordReader rd(all);
  TaskRecord r;
  ASSERT_TRUE(rd.next(&r));
  EXPECT_EQ(r.head.pid, 7u);
  EXPECT_EQ(r.name, "sh");
  ASSERT_TRUE(rd.next(&r));
  EXPECT_EQ(r.head.pid, 8u);
  EXPECT_TRUE(r.name.empty());
  ASSERT_TRUE(rd.next(&r));
  EXPECT_EQ(r.name, name255);
  EXPECT_FALSE(rd.next(&r));
  EXPECT_FALSE(rd.malformed());
}

TEST(TaskRecordReader, StopsAtWhatDoesNotHoldTogether) {
  const std::string good = bytes(record(1, "init"));
  tavo_task_record long_name = record(2, "x");
  long_name.name_len = TAVO_TASK_NAME_MAX;
  long_name.size = TAVO_TASK_RECORD_HEAD + TAVO_TASK_NAME_MAX;
  tavo_task_record size_off = record(3, "abc");
  size_off.size += 1;
  tavo_task_record too_small = record(4, "");
  too_small.size = 8;
  struct Case {
    const char* what;
    std::string tail;
  };
  const Case cases[] = {
      {"a head cut short", good.substr(0, TAVO_TASK_RECORD_HEAD - 1)},
      {"a name cut short", good.substr(0, good.size() - 1)},
      {"a name past the kernel's limit",
       std::string(reinterpret_cast<const char*>(&long_name), TAVO_TASK_RECORD_HEAD) +
           std::string(TAVO_TASK_NAME_MAX, 'x')},
      {"a size that is not head and name", bytes(size_off) + "z"},
      {"a size below the head", std::string(reinterpret_cast<const char*>(&too_small),
                                            TAVO_TASK_RECORD_HEAD)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string all = good + c.tail;
    TaskRecordReader rd(all);
    TaskRecord r;
    ASSERT_TRUE(rd.next(&r));
    EXPECT_EQ(r.name, "init");
    EXPECT_FALSE(rd.next(&r));
    EXPECT_TRUE(rd.malformed());
    EXPECT_FALSE(rd.next(&r));
  }
}

TEST(ReadTaskRecord, NamesTheInstanceAsProcDoes) {
  tavo_task_record h = record(42, "sleep");
  h.flags = TAVO_TASK_TORN;
  h.pid_inode = 9001;
  h.start_boottime_ns = 123 * 10 * kMs + 9999999;  // ticks truncate, as /proc's do
  h.utime_ns = 3 * kMs;
  h.stime_ns = 1 * kMs;
  h.runtime_ns = 8 * kMs;
  h.major_faults = 5;
  h.read_bytes = 4096;
  h.write_bytes = 8192;
  h.voluntary_switches = 11;
  h.run_delay_ns = 13;
  TaskRecord r{h, "sleep"};
  TaskReading t;
  read_task_record(r, 100, /*equal_capacity=*/true, &t);
  EXPECT_EQ(t.id, (ProcessInstance{42, 9001, 123}));
  EXPECT_TRUE(t.torn);
  EXPECT_FALSE(t.kthread || t.exited);
  EXPECT_EQ(t.counters.start_ns, h.start_boottime_ns);
  EXPECT_EQ(t.counters.user_ns, 6 * kMs);
  EXPECT_EQ(t.counters.system_ns, 2 * kMs);
  EXPECT_EQ(t.counters.performance_ns, 8 * kMs);
  EXPECT_EQ(t.counters.major_faults, 5u);
  EXPECT_EQ(t.counters.read_bytes, 4096u);
  EXPECT_EQ(t.counters.write_bytes, 8192u);
  EXPECT_EQ(t.counters.voluntary_switches, 11u);
  EXPECT_EQ(t.counters.run_queue_wait_ns, 13u);

  r.head.flags = TAVO_TASK_KTHREAD | TAVO_TASK_EXITED;
  read_task_record(r, 100, /*equal_capacity=*/false, &t);
  EXPECT_TRUE(t.kthread && t.exited && !t.torn);
  EXPECT_EQ(t.counters.performance_ns, 0u);
}

}  // namespace
}  // namespace tavo::host::linux_backend
