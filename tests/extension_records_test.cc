// The extension records of sample sets on the fake host: the pass fills them
// beside the records, and copy and difference carry them.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "host/testing/fake_host.h"
#include "sampling/context.h"
#include "sampling/sample_one.h"
#include "sampling/sample_set.h"

namespace tavo::sampling {
namespace {

using host::fake::FakeHost;

class ExtensionRecords : public ::testing::Test {
 protected:
  // A process whose extension figures are its pid times a row's number, so
  // that a record paired with another process's extension shows.
  void add(int32_t pid, uint64_t faults) {
    auto& p = host_.add_process(pid, "/bin/p" + std::to_string(pid));
    p.counters.resident_anon = 1000u * pid;
    p.counters.virtual_size = 5000u * pid;
    p.counters.threads = static_cast<uint64_t>(pid);
    p.counters.open_fds = 2u * pid;
    p.counters.minor_faults = faults;
    p.counters.involuntary_switches = faults / 2;
    p.counters.state = 'S';
    p.counters.proportional_size = 7u * pid;
  }
  tavo_samples* sampled(uint64_t flags) {
    tavo_samples* s = samples_init(ctx_, flags);
    EXPECT_NE(s, nullptr);
    samples_sample(ctx_, s);
    return s;
  }

  FakeHost host_;
  Context ctx_{host_};
};

TEST_F(ExtensionRecords, PassFillsThemIndexForIndexWithTheRecords) {
  for (int32_t pid : {30, 10, 20}) add(pid, 100);
  tavo_samples* s = sampled(TAVO_SAMPLE_CPU | TAVO_SAMPLE_MEMORY);
  ASSERT_EQ(s->num_tasks, 3);
  for (int32_t i = 0; i < s->num_tasks; ++i) {
    const tavo_task_extra* e = samples_get_extra(s, i);
    ASSERT_NE(e, nullptr);
    const int32_t pid = s->tasks[i].pid;
    SCOPED_TRACE(pid);
    EXPECT_EQ(e->pid, pid);
    EXPECT_EQ(e->size, sizeof(tavo_task_extra));
    EXPECT_EQ(e->resident_anon, 1000u * pid);
    EXPECT_EQ(e->open_fds, 2u * pid);
    EXPECT_EQ(e->state, uint64_t{'S'});
    EXPECT_EQ(e->proportional_size, 0u) << "PSS only when asked";
  }
  EXPECT_EQ(samples_get_extra(s, s->num_tasks), nullptr);
  EXPECT_EQ(samples_get_extra(s, -1), nullptr);
  samples_destroy(s);
}

TEST_F(ExtensionRecords, OnlySetsAskingForThemHaveThem) {
  add(10, 1);
  tavo_samples* plain = sampled(TAVO_SAMPLE_CPU);
  EXPECT_EQ(samples_get_extra(plain, 0), nullptr);
  tavo_samples* pss = sampled(TAVO_SAMPLE_PSS);
  ASSERT_EQ(pss->num_tasks, 1);
  EXPECT_EQ(samples_get_extra(pss, 0)->proportional_size, 70u);
  EXPECT_EQ(samples_get_extra(pss, 0)->resident_anon, 0u) << "MEMORY was not asked";
  samples_destroy(plain);
  samples_destroy(pss);
}

TEST_F(ExtensionRecords, GrowWithTheSet) {
  add(10, 1);
  tavo_samples* s = sampled(TAVO_SAMPLE_MEMORY);
  for (int32_t pid = 11; pid < 200; ++pid) add(pid, 1);
  EXPECT_EQ(samples_sample(ctx_, s), 190);
  EXPECT_EQ(samples_get_extra(s, 189)->pid, 199);
  EXPECT_EQ(samples_get_extra(s, 189)->threads, 199u);
  samples_destroy(s);
}

TEST_F(ExtensionRecords, DifferenceHoldsCounterGrowthAndNewerGauges) {
  add(10, 100);
  add(20, 100);
  const uint64_t flags = TAVO_SAMPLE_MEMORY;
  tavo_samples* before = sampled(flags);
  host_.kill(20);
  add(20, 7);  // a later process on the pid: no pairing by age without AGE, so growth is clamped
  add(30, 50);
  host_.process(10)->counters.minor_faults = 160;
  host_.process(10)->counters.involuntary_switches = 80;
  host_.process(10)->counters.resident_anon = 3;
  tavo_samples* now = sampled(flags);
  tavo_samples* delta = samples_init(ctx_, flags);
  samples_delta(now, before, delta);
  ASSERT_EQ(delta->num_tasks, 3);
  const tavo_task_extra* e10 = samples_get_extra(delta, 0);
  EXPECT_EQ(e10->pid, 10);
  EXPECT_EQ(e10->minor_faults, 60u) << "a counter's growth";
  EXPECT_EQ(e10->involuntary_switches, 30u);
  EXPECT_EQ(e10->resident_anon, 3u) << "a gauge's newer value, though it went down";
  EXPECT_EQ(samples_get_extra(delta, 1)->minor_faults, 0u) << "a counter that went down grew by none";
  EXPECT_EQ(samples_get_extra(delta, 2)->minor_faults, 50u) << "new: all of it";
  // A destination without the groups gets the records alone.
  tavo_samples* records_only = samples_init(ctx_, 0);
  samples_delta(now, before, records_only);
  EXPECT_EQ(records_only->num_tasks, 3);
  EXPECT_EQ(samples_get_extra(records_only, 0), nullptr);
  // Copy carries them; from a set without them, empty ones of each pid.
  tavo_samples* copy = samples_init(ctx_, flags);
  samples_copy(copy, now);
  EXPECT_EQ(std::memcmp(samples_get_extra(copy, 2), samples_get_extra(now, 2),
                        sizeof(tavo_task_extra)),
            0);
  samples_copy(copy, records_only);
  EXPECT_EQ(samples_get_extra(copy, 2)->pid, 30);
  EXPECT_EQ(samples_get_extra(copy, 2)->minor_faults, 0u);
  for (tavo_samples* s : {before, now, delta, records_only, copy}) samples_destroy(s);
}

TEST_F(ExtensionRecords, ProcessWhoseCountersCannotBeReadIsLeftOutAndSaid) {
  add(10, 1);
  add(20, 1);
  host_.process(20)->counters_result = host::kDenied;
  tavo_samples* s = sampled(TAVO_SAMPLE_MEMORY);
  ASSERT_EQ(s->num_tasks, 1);
  EXPECT_EQ(s->tasks[0].pid, 10);
  EXPECT_EQ(samples_get_extra(s, 0)->pid, 10);
  EXPECT_NE(host_.diagnostics().find("task_info failed"), std::string::npos);
  samples_destroy(s);
}

// One process, without the rights to all of it: with a mark, what is denied
// (descriptors, PSS) is 0 and named, the rest filled; without one, the
// sample fails, as every other field another user keeps does.
TEST_F(ExtensionRecords, SingleSampleMarksWhatIsDeniedAndFillsTheRest) {
  struct Case {
    const char* what;
    uint64_t denied, flags, want_unread;
  };
  const Case cases[] = {
      {"descriptors", host::kCountersDeniedFds, TAVO_SAMPLE_MEMORY, TAVO_UNREAD_FDS},
      {"page tables", host::kCountersDeniedPss, TAVO_SAMPLE_MEMORY | TAVO_SAMPLE_PSS,
       TAVO_UNREAD_PSS},
      {"both", host::kCountersDeniedFds | host::kCountersDeniedPss,
       TAVO_SAMPLE_MEMORY | TAVO_SAMPLE_PSS, TAVO_UNREAD_FDS | TAVO_UNREAD_PSS},
      {"nothing", 0, TAVO_SAMPLE_MEMORY | TAVO_SAMPLE_PSS, 0},
  };
  add(10, 40);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto& counters = host_.process(10)->counters;  // as another user's would answer
    counters.denied = c.denied;
    counters.open_fds = (c.denied & host::kCountersDeniedFds) ? 0 : 20;
    counters.proportional_size = (c.denied & host::kCountersDeniedPss) ? 0 : 70;
    tavo_task_sample r;
    tavo_task_extra e;
    uint64_t unread = ~0ull;
    ASSERT_EQ(sample_pid(ctx_, 10, &r, 0, c.flags, &unread, &e), 0);
    EXPECT_EQ(unread, c.want_unread);
    EXPECT_EQ(e.pid, 10);
    EXPECT_EQ(e.resident_anon, 10000u);
    EXPECT_EQ(e.threads, 10u);
    EXPECT_EQ(e.minor_faults, 40u);
    EXPECT_EQ(e.open_fds, (c.want_unread & TAVO_UNREAD_FDS) ? 0u : 20u);
    EXPECT_EQ(sample_pid(ctx_, 10, &r, 0, c.flags, nullptr, &e), c.denied != 0 ? -1 : 0);
  }
}

}  // namespace
}  // namespace tavo::sampling
