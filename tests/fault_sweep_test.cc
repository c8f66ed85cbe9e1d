// Every host call that can fail, failed in turn: each run ends in the
// documented result and message and leaves nothing held.
#include <gtest/gtest.h>

#include <cstring>

#include "host/testing/fake_host.h"
#include "host/testing/fault_injection.h"
#include "sampling/context.h"
#include "sampling/sample_one.h"
#include "sampling/sample_set.h"

namespace tavo::sampling {
namespace {

using host::FaultInjectingHost;
using host::HostOp;
using host::fake::FakeHost;

constexpr uint64_t kAllButNetwork = TAVO_SAMPLE_ALL & ~TAVO_SAMPLE_NETWORK;

void add_processes(FakeHost& fake) {
  for (int32_t pid : {0, 12, 7, 30}) {
    host::fake::FakeProcess& p =
        fake.add_process(pid, pid ? std::optional<std::string>("/bin/p") : std::nullopt);
    p.power.cpu_energy.total_user = 100 + static_cast<uint64_t>(pid);
  }
}

TEST(FaultSweep, SingleSampleFailsCleanlyAtEveryCall) {
  for (bool by_task : {false, true}) {
    SCOPED_TRACE(by_task ? "by task" : "by pid");
    uint64_t runs = host::sweep_failures([&](uint64_t n) {
      FakeHost fake;
      add_processes(fake);
      host::port_t port = 0;
      fake.task_for_pid(12, &port);
      FaultInjectingHost faults(&fake);
      faults.fail_nth_fallible(n);
      Context ctx(faults);
      tavo_task_sample r;
      std::memset(&r, 0x77, sizeof r);
      int32_t rc = by_task ? sample_task(ctx, port, &r, 0, kAllButNetwork)
                           : sample_pid(ctx, 12, &r, 0, kAllButNetwork);
      bool fired = faults.fired();
      EXPECT_EQ(rc, fired ? -1 : 0) << "failing call " << n;
      bool pid_for_task_failed = fired && faults.failed_ops()[0] == HostOp::kPidForTask;
      // A failed pid_for_task says nothing; every other failure one line.
      EXPECT_EQ(fake.diagnostic_writes(), fired && !pid_for_task_failed ? 1u : 0u) << n;
      if (!pid_for_task_failed) {
        EXPECT_EQ(r.pid, 12);
      }
      EXPECT_EQ(fake.live_handles(), 1u) << "the caller's handle only, call " << n;
      return fired;
    });
    EXPECT_GE(runs, 4u);
  }
}

TEST(FaultSweep, PassDropsTheTaskWhoseCallFailedAndKeepsTheRest) {
  uint64_t runs = host::sweep_failures([](uint64_t n) {
    FakeHost fake;
    add_processes(fake);
    FaultInjectingHost faults(&fake);
    Context ctx(faults);
    tavo_samples* set = samples_init(ctx, kAllButNetwork);
    faults.fail_nth_among({HostOp::kPidForTask, HostOp::kTaskInfo, HostOp::kProcPidpath,
                           HostOp::kProcPidRusage},
                          n);
    int32_t count = samples_sample(ctx, set);
    bool fired = faults.fired();
    EXPECT_EQ(count, fired ? 3 : 4) << "failing call " << n;
    for (int32_t i = 0; i < count; ++i) {
      EXPECT_NE(set->tasks[i].pid, -1);
      if (i > 0) {
        EXPECT_LT(set->tasks[i - 1].pid, set->tasks[i].pid);
      }
      EXPECT_EQ(uint64_t{set->tasks[i].power.total_user}, 100u + static_cast<uint64_t>(set->tasks[i].pid));
    }
    EXPECT_EQ(fake.live_handles(), 0u) << n;
    EXPECT_EQ(fake.live_task_lists(), 0u) << n;
    samples_destroy(set);
    return fired;
  });
  EXPECT_GT(runs, 10u);
}

}  // namespace
}  // namespace tavo::sampling
