// The time of all CPUs from /proc/stat's first line, and the declared power
// model that turns CPU utilisation into energy.
#include "host/linux/energy/cpu_times.h"

#include <gtest/gtest.h>

#include <string>

#include "host/linux/energy/power_model.h"

namespace tavo::host::linux_backend {
namespace {

constexpr uint64_t kTick = 10'000'000;  // ns at 100 Hz

TEST(CpuTimes, FirstLineOfStat) {
  struct Case {
    const char* what;
    std::string text;
    bool ok;
    uint64_t total_ticks, idle_ticks;
  } const cases[] = {
      {"every field; guest time is inside user and counts once",
       "cpu  100 2 30 400 5 6 7 8 50 1\ncpu0 1 2 3 4 5 6 7 8 9 10\n", true, 558, 405},
      {"an old kernel's four fields", "cpu  1 2 3 4\n", true, 10, 4},
      {"more fields than known are ignored", "cpu  1 1 1 1 1 1 1 1 1 1 99\n", true, 8, 2},
      {"a per-CPU line is not the aggregate", "cpu0 1 2 3 4 5 6 7 8 0 0\n", false, 0, 0},
      {"too few fields", "cpu  1 2 3\n", false, 0, 0},
      {"cut before the line ends", "cpu  1 2 3 4 5", false, 0, 0},
      {"a field that is not a number", "cpu  1 2 x 4 5 6 7 8 0 0\n", false, 0, 0},
      {"a number too big", "cpu  1 2 3 99999999999999999999 5 6 7 8 0 0\n", false, 0, 0},
      {"empty", "", false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CpuTimes t;
    ASSERT_EQ(parse_cpu_times(c.text, 100, &t), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(t.total_ns, c.total_ticks * kTick);
    EXPECT_EQ(t.idle_ns, c.idle_ticks * kTick);
  }
}

TEST(CpuTimes, RealStatGrows) {
  CpuTimesReader r(100);
  ASSERT_TRUE(r.open("/proc"));
  CpuTimes a, b;
  ASSERT_TRUE(r.read(&a));
  ASSERT_TRUE(r.read(&b));
  EXPECT_GT(a.total_ns, 0u);
  EXPECT_GE(b.total_ns, a.total_ns);
  EXPECT_LE(a.idle_ns, a.total_ns);
  CpuTimesReader none(100);
  EXPECT_FALSE(none.open("/nonexistent"));
  EXPECT_FALSE(none.read(&a));
}

TEST(PowerModel, Declarations) {
  struct Case {
    const char* text;
    bool ok;
    double idle, busy;
  } const cases[] = {
      {"30,120", true, 30, 120},   {"12.5,80.25", true, 12.5, 80.25},
      {"0,0", true, 0, 0},         {"50,50", true, 50, 50},
      {"120,30", false, 0, 0},  // idle above busy
      {"30", false, 0, 0},         {"30,", false, 0, 0},
      {",120", false, 0, 0},       {"-5,120", false, 0, 0},
      {"30,120,5", false, 0, 0},   {"30 ,120", false, 0, 0},
      {"1e3,2e3", false, 0, 0},    {"nan,inf", false, 0, 0},
      {"30,1000000", false, 0, 0},  // beyond any machine
      {"", false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    PowerModel m;
    ASSERT_EQ(parse_power_model(c.text, &m), c.ok);
    if (!c.ok) continue;
    EXPECT_DOUBLE_EQ(m.idle_watts, c.idle);
    EXPECT_DOUBLE_EQ(m.busy_watts, c.busy);
  }
}

TEST(PowerModel, PowerFollowsUtilisation) {
  const PowerModel m{20, 100};
  struct Case {
    uint64_t busy, total;
    uint64_t nj;  // over 2 s
  } const cases[] = {
      {0, 1000, 40'000'000'000},      // idle: 20 W
      {1000, 1000, 200'000'000'000},  // busy: 100 W
      {250, 1000, 80'000'000'000},    // a quarter: 20 + 80 / 4 = 40 W
      {0, 0, 40'000'000'000},         // no CPU time seen: idle
      {2000, 1000, 200'000'000'000},  // never above busy
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.busy << "/" << c.total);
    EXPECT_EQ(model_energy_nj(m, 2'000'000'000, c.busy, c.total), c.nj);
  }
}

}  // namespace
}  // namespace tavo::host::linux_backend
