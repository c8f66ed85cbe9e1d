// The difference of two records.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "tavoenergy.h"

namespace {

tavo_task_sample record(int32_t pid, uint64_t base) {
  tavo_task_sample r;
  std::memset(&r, 0, sizeof r);
  r.pid = pid;
  std::strcpy(r.name, "worker");
  r.power = {base + 1, base + 2, base + 3, base + 4, base + 5, base + 6};
  r.network = {pid, 0, base + 7, base + 8, base + 9, base + 10};
  r.wait_state.total_wait_state_time = base + 11;
  r.wait_state.total_wait_sfi_state_time = base + 12;
  for (int i = 0; i < 7; ++i) r.cpu_time_qos[i] = base + 13 + i;
  r.diskio_bytesread = base + 20;
  r.diskio_byteswritten = base + 21;
  r.pageins = base + 22;
  r.gpu_utilisation = base + 23;
  r.task_energy = base + 24;
  r.task_ptime = base + 25;
  r.task_pset_switches = base + 26;
  r.age = base + 27;
  return r;
}

// Every counter of a record, in one list, so that a case can say "all grew by".
std::vector<uint64_t> counters(const tavo_task_sample& r) {
  std::vector<uint64_t> v = {r.power.total_user,
                             r.power.total_system,
                             r.power.task_interrupt_wakeups,
                             r.power.task_platform_idle_wakeups,
                             r.power.task_timer_wakeups_bin_1,
                             r.power.task_timer_wakeups_bin_2,
                             r.network.rx_packets,
                             r.network.tx_packets,
                             r.network.rx_bytes,
                             r.network.tx_bytes,
                             r.wait_state.total_wait_state_time,
                             r.wait_state.total_wait_sfi_state_time,
                             r.diskio_bytesread,
                             r.diskio_byteswritten,
                             r.pageins,
                             r.gpu_utilisation,
                             r.task_energy,
                             r.task_ptime,
                             r.task_pset_switches};
  for (uint64_t q : r.cpu_time_qos) v.push_back(q);
  return v;
}

struct Case {
  const char* what;
  uint64_t now_base;
  uint64_t before_base;
  uint64_t expected_growth;
  bool reset;
};

TEST(TaskSubtract, CountersGrowOrReportReset) {
  const Case cases[] = {
      {"equal values", 100, 100, 0, false},
      {"growth", 1000, 100, 900, false},
      {"counter reset or reused pid", 100, 1000, 0, true},
      {"zeroed groups", 0, 0, 0, false},
      {"near the top of the range", UINT64_MAX - 100, 0, UINT64_MAX - 100, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    tavo_task_sample now = record(42, c.now_base);
    tavo_task_sample before = record(42, c.before_base);
    tavo_task_sample out;
    std::memset(&out, 0xAB, sizeof out);
    uint8_t flag = 0;
    ASSERT_EQ(tavo_task_subtract(&now, &before, &out, &flag), 0);
    for (uint64_t v : counters(out)) EXPECT_EQ(v, c.expected_growth);
    EXPECT_EQ(flag, c.reset ? TAVO_SUBTRACT_RESET_SEEN : 0u);
    // Identity and non-counter fields come from the newer record.
    EXPECT_EQ(out.pid, 42);
    EXPECT_STREQ(out.name, "worker");
    EXPECT_EQ(out.age, now.age);
    EXPECT_EQ(out.network.pid, 42);
    EXPECT_EQ(out.network.reserved0, 0u);
    EXPECT_EQ(out.reserved0, 0u);
    EXPECT_EQ(out.task_port, nullptr);
  }
}

TEST(TaskSubtract, OneCounterDownLeavesTheOthersAndKeepsTheFlagSticky) {
  tavo_task_sample now = record(7, 500);
  tavo_task_sample before = record(7, 100);
  before.diskio_bytesread = 10'000;
  tavo_task_sample out;
  uint8_t flag = 0x80;  // bits the library does not own stay as they are
  ASSERT_EQ(tavo_task_subtract(&now, &before, &out, &flag), 0);
  EXPECT_EQ(out.diskio_bytesread, 0u);
  EXPECT_EQ(out.diskio_byteswritten, 400u);
  EXPECT_EQ(uint64_t{out.power.total_user}, 400u);
  EXPECT_EQ(flag, 0x80 | TAVO_SUBTRACT_RESET_SEEN);
  // A later clean pair does not clear what an earlier one saw.
  ASSERT_EQ(tavo_task_subtract(&now, &now, &out, &flag), 0);
  EXPECT_EQ(flag, 0x80 | TAVO_SUBTRACT_RESET_SEEN);
}

TEST(TaskSubtract, OutputMayAliasAnInputAndNullsAreRefused) {
  tavo_task_sample now = record(3, 50);
  tavo_task_sample before = record(3, 20);
  ASSERT_EQ(tavo_task_subtract(&now, &before, &now, nullptr), 0);
  EXPECT_EQ(uint64_t{now.power.total_user}, 30u);
  tavo_task_sample b2 = record(3, 20);
  tavo_task_sample n2 = record(3, 50);
  ASSERT_EQ(tavo_task_subtract(&n2, &b2, &b2, nullptr), 0);
  EXPECT_EQ(b2.pageins, 30u);
  EXPECT_EQ(b2.age, n2.age);
  EXPECT_EQ(tavo_task_subtract(nullptr, &before, &now, nullptr), -1);
  EXPECT_EQ(tavo_task_subtract(&now, nullptr, &now, nullptr), -1);
  EXPECT_EQ(tavo_task_subtract(&now, &before, nullptr, nullptr), -1);
}

TEST(TaskSubtract, FailedSlotPidComesFromNow) {
  tavo_task_sample now = record(-1, 10);
  tavo_task_sample before = record(-1, 5);
  tavo_task_sample out;
  ASSERT_EQ(tavo_task_subtract(&now, &before, &out, nullptr), 0);
  EXPECT_EQ(out.pid, -1);
  EXPECT_EQ(out.task_energy, 5u);
}

}  // namespace
