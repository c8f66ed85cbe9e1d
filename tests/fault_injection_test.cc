// The fault-injecting wrapper: counting, the shape of each injected failure,
// and a sweep that fails every fallible call of one sample in turn, each run
// ending in that call's message. Sweeps over a pass: fault_sweep_test.cc.
#include "host/testing/fault_injection.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "host/testing/fake_host.h"
#include "host/testing/fake_netstats.h"
#include "sampling/context.h"
#include "sampling/sample_one.h"

namespace tavo::host {
namespace {

using fake::FakeHost;
using Log = std::vector<std::string>;

TEST(FaultInjectingHostTest, CountsEveryCallAndForwardsIt) {
  FakeHost fake;
  fake.add_process(42, "/bin/cat");
  FaultInjectingHost faults(&fake);
  port_t port = kNullPort;
  ASSERT_EQ(faults.task_for_pid(42, &port), kSuccess);
  faults.port_deallocate(port);
  faults.absolute_time();
  faults.error_string(kGone);
  EXPECT_EQ(faults.calls(HostOp::kTaskForPid), 1u);
  EXPECT_EQ(faults.calls(HostOp::kPortDeallocate), 1u);
  EXPECT_EQ(faults.calls(HostOp::kAbsoluteTime), 1u);
  EXPECT_EQ(faults.calls(HostOp::kErrorString), 1u);
  EXPECT_EQ(faults.calls(HostOp::kTaskInfo), 0u);
  EXPECT_EQ(faults.fallible_calls(), 1u);
  EXPECT_FALSE(faults.fired());
  EXPECT_EQ(fake.log(), (Log{"task_for_pid 42", "port_deallocate 1001", "absolute_time"}));
  faults.reset_counts();
  EXPECT_EQ(faults.calls(HostOp::kTaskForPid), 0u);
}

// Calls every operation once or twice through `host`, a wrapper over `fake`,
// and checks what reached the fake.
void check_forwarding(Host& host, FakeHost& fake, NetStats* net) {
  port_t task = kNullPort;
  ASSERT_EQ(host.task_for_pid(42, &task), kSuccess);
  int32_t pid = 0;
  EXPECT_EQ(host.pid_for_task(task, &pid), kSuccess);
  EXPECT_EQ(pid, 42);
  TaskWaitStateInfo wait{};
  uint32_t count = kTaskWaitStateInfoCount + 3;
  EXPECT_EQ(host.task_info(task, kTaskWaitStateInfo, &wait, &count), kSuccess);
  EXPECT_EQ(count, kTaskWaitStateInfoCount);
  host.port_deallocate(task);
  EXPECT_STREQ(host.error_string(kDenied), fake.error_string(kDenied));

  char path[64] = "";
  EXPECT_EQ(host.proc_pidpath(42, path, sizeof path), 8);
  EXPECT_STREQ(path, "/bin/cat");
  EXPECT_EQ(host.proc_pidpath(42, path, 8), 0);  // one short of the NUL
  RusageInfoV3 ru{};
  EXPECT_EQ(host.proc_pid_rusage(42, kRusageInfoV3, &ru), 0);
  EXPECT_EQ(host.geteuid(), 501u);

  EXPECT_EQ(host.host_self(), FakeHost::kHostPort);
  const port_t* names = nullptr;
  ASSERT_EQ(host.host_processor_sets(FakeHost::kHostPort, &names, &count), kSuccess);
  ASSERT_EQ(count, 2u);
  port_t priv = kNullPort;
  EXPECT_EQ(host.host_processor_set_priv(FakeHost::kHostPort, names[1], &priv), kSuccess);
  EXPECT_EQ(priv, FakeHost::processor_set_priv(1));
  port_t* tasks = nullptr;
  ASSERT_EQ(host.processor_set_tasks(priv, &tasks, &count), kSuccess);
  ASSERT_EQ(count, 1u);
  host.port_deallocate(tasks[0]);
  host.vm_deallocate(tasks, count * sizeof(port_t));

  EXPECT_EQ(host.absolute_time(), 5000u);
  EXPECT_NE(host.queue_create("tavo.forwarded"), nullptr);
  EXPECT_EQ(fake.queue_labels(), std::vector<std::string>{"tavo.forwarded"});
  EXPECT_NE(host.semaphore_create(3), nullptr);
  EXPECT_EQ(fake.semaphore_values(), std::vector<long>{3});
  EXPECT_EQ(host.netstats(), net);
  EnergySourceInfo energy;
  host.energy_source(&energy);
  EXPECT_STREQ(energy.source, "rapl");
  EXPECT_STREQ(energy.zones, "intel-rapl:0 package-0");
  host.write_diagnostic("abc", 2);
  EXPECT_EQ(fake.diagnostics(), "ab");

  EXPECT_EQ(fake.log(), (Log{"task_for_pid 42", "pid_for_task 1001", "task_info 1001 25",
                             "port_deallocate 1001", "proc_pidpath 42", "proc_pidpath 42",
                             "proc_pid_rusage 42", "geteuid", "host_self", "host_processor_sets 1",
                             "host_processor_set_priv 1 101", "processor_set_tasks 201",
                             "port_deallocate 1002", "vm_deallocate 4", "absolute_time"}));
  EXPECT_EQ(fake.live_handles(), 0u);
  EXPECT_EQ(fake.live_task_lists(), 0u);
  EXPECT_EQ(fake.ignored_deallocations(), 0u);
}

// The forwarding is expanded from the table's argument lists, which the
// compiler cannot check against the parameters when two share a type. The
// plain wrapper shows such a mistake; the fault-injecting one forwards
// through it twice, where two swaps would cancel out.
TEST(FaultInjectingHostTest, EveryOperationReachesTheBackendWithItsArguments) {
  for (bool injecting : {false, true}) {
    SCOPED_TRACE(injecting ? "FaultInjectingHost" : "HostWrapper");
    FakeHost fake;
    fake.add_process(42, "/bin/cat");
    fake.set_processor_set_count(2);
    fake.set_task_list(1, {42});
    fake.set_euid(501);
    fake.set_time(5000);
    fake::FakeNetStats net;
    fake.set_netstats(&net);
    EnergySourceInfo energy;
    energy.source = "rapl";
    std::snprintf(energy.zones, sizeof energy.zones, "intel-rapl:0 package-0");
    fake.set_energy_source(energy);
    if (injecting) {
      FaultInjectingHost faults(&fake);
      check_forwarding(faults, fake, &net);
      EXPECT_FALSE(faults.fired());
    } else {
      HostWrapper wrapper(&fake);
      check_forwarding(wrapper, fake, &net);
    }
  }
}

TEST(FaultInjectingHostTest, NthCallFailsOnceOrFromThenOnWithoutReachingTheBackend) {
  FakeHost fake;
  fake.add_process(42, "/bin/cat");
  FaultInjectingHost faults(&fake);
  port_t port = kNullPort;
  ASSERT_EQ(fake.task_for_pid(42, &port), kSuccess);
  auto query = [&] {
    TaskWaitStateInfo info{};
    uint32_t count = kTaskWaitStateInfoCount;
    return faults.task_info(port, kTaskWaitStateInfo, &info, &count);
  };

  faults.fail_nth(HostOp::kTaskInfo, 2, {.code = kDenied});
  fake.clear_log();
  EXPECT_EQ(query(), kSuccess);
  EXPECT_EQ(query(), kDenied);
  EXPECT_EQ(query(), kSuccess);
  EXPECT_EQ(fake.log(), (Log{"task_info 1001 25", "task_info 1001 25"}));

  // Counted from the arming, not from the first call.
  faults.fail_nth(HostOp::kTaskInfo, 2, {.code = kGone, .repeat = Repeat::kFromThenOn});
  EXPECT_EQ(query(), kSuccess);
  EXPECT_EQ(query(), kGone);
  EXPECT_EQ(query(), kGone);
  faults.clear_faults();
  EXPECT_EQ(query(), kSuccess);
  EXPECT_EQ(faults.failures(), 3u);
  EXPECT_EQ(faults.failed_ops(),
            (std::vector<HostOp>{HostOp::kTaskInfo, HostOp::kTaskInfo, HostOp::kTaskInfo}));
  fake.port_deallocate(port);
}

TEST(FaultInjectingHostTest, EachFallibleOperationFailsInItsOwnShape) {
  FakeHost fake;
  fake.add_process(42, "/bin/cat");
  FaultInjectingHost faults(&fake);
  port_t task = kNullPort;
  ASSERT_EQ(fake.task_for_pid(42, &task), kSuccess);
  const Fault fault{.code = kNoMemory, .pidpath_result = -1, .rusage_result = 5};

  struct Case {
    HostOp op;
    int expected;
    std::function<int()> call;
  };
  port_t port = 77;
  int32_t pid = 77;
  char path[64] = "untouched";
  RusageInfoV3 ru{};
  const port_t* names = nullptr;
  port_t* tasks = nullptr;
  uint32_t count = 77;
  TaskPowerInfoV2 power{};
  const Case cases[] = {
      {HostOp::kTaskForPid, kNoMemory, [&] { return faults.task_for_pid(42, &port); }},
      {HostOp::kPidForTask, kNoMemory, [&] { return faults.pid_for_task(task, &pid); }},
      {HostOp::kTaskInfo, kNoMemory,
       [&] { return faults.task_info(task, kTaskPowerInfoV2, &power, &count); }},
      {HostOp::kProcPidpath, -1, [&] { return faults.proc_pidpath(42, path, sizeof path); }},
      {HostOp::kProcPidRusage, 5, [&] { return faults.proc_pid_rusage(42, kRusageInfoV3, &ru); }},
      {HostOp::kHostSelf, static_cast<int>(kNullPort),
       [&] { return static_cast<int>(faults.host_self()); }},
      {HostOp::kHostProcessorSets, kNoMemory,
       [&] { return faults.host_processor_sets(FakeHost::kHostPort, &names, &count); }},
      {HostOp::kHostProcessorSetPriv, kNoMemory,
       [&] {
         return faults.host_processor_set_priv(FakeHost::kHostPort,
                                               FakeHost::processor_set_name(0), &port);
       }},
      {HostOp::kProcessorSetTasks, kNoMemory,
       [&] {
         return faults.processor_set_tasks(FakeHost::processor_set_priv(0), &tasks, &count);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(host_op_name(c.op));
    EXPECT_TRUE(is_fallible(c.op));
    faults.fail_nth(c.op, 1, fault);
    EXPECT_EQ(c.call(), c.expected);
  }
  // Nothing was written, obtained or allocated.
  EXPECT_EQ(port, 77u);
  EXPECT_EQ(pid, 77);
  EXPECT_STREQ(path, "untouched");
  EXPECT_EQ(count, 77u);
  EXPECT_EQ(names, nullptr);
  EXPECT_EQ(tasks, nullptr);
  EXPECT_EQ(power.task_energy, 0u);
  EXPECT_EQ(fake.live_handles(), 1u);
  EXPECT_EQ(fake.live_task_lists(), 0u);
  EXPECT_EQ(faults.failures(), std::size(cases));
  for (HostOp op : {HostOp::kPortDeallocate, HostOp::kVmDeallocate, HostOp::kAbsoluteTime,
                    HostOp::kGeteuid, HostOp::kWriteDiagnostic})
    EXPECT_FALSE(is_fallible(op)) << host_op_name(op);
  fake.port_deallocate(task);
}

TEST(FaultInjectingHostTest, NthAmongSeveralOperationsCountsThemTogether) {
  FakeHost fake;
  fake.add_process(42, "/bin/cat");
  FaultInjectingHost faults(&fake);
  char path[64];
  RusageInfoV3 ru{};
  faults.fail_nth_among({HostOp::kProcPidpath, HostOp::kProcPidRusage}, 3);
  faults.absolute_time();  // neither counts
  EXPECT_GT(faults.proc_pidpath(42, path, sizeof path), 0);
  EXPECT_EQ(faults.proc_pid_rusage(42, kRusageInfoV3, &ru), 0);
  EXPECT_EQ(faults.proc_pidpath(42, path, sizeof path), 0);
  EXPECT_EQ(faults.failed_ops(), std::vector<HostOp>{HostOp::kProcPidpath});
}

TEST(FaultInjectingHostDeathTest, AFaultThatCannotFailIsRefused) {
  FakeHost fake;
  FaultInjectingHost faults(&fake);
  EXPECT_DEATH(faults.fail_nth(HostOp::kTaskInfo, 1, {.code = kSuccess}),
               "kSuccess is not a failure");
  EXPECT_DEATH(faults.fail_nth(HostOp::kPortDeallocate, 1), "an operation that cannot fail");
  EXPECT_DEATH(faults.fail_nth(HostOp::kProcPidpath, 1, {.pidpath_result = 3}),
               "proc_pidpath result above 0");
  EXPECT_DEATH(faults.fail_nth_fallible(0), "counted from 1");
}

TEST(FaultInjectingHostTest, WrapsTheLinuxBackend) {
  FaultInjectingHost faults(&default_host());
  faults.fail_nth(HostOp::kTaskForPid, 1, {.code = kDenied});
  port_t port = kNullPort;
  EXPECT_EQ(faults.task_for_pid(getpid(), &port), kDenied);
  EXPECT_EQ(port, kNullPort);
  ASSERT_EQ(faults.task_for_pid(getpid(), &port), kSuccess);
  int32_t pid = 0;
  EXPECT_EQ(faults.pid_for_task(port, &pid), kSuccess);
  EXPECT_EQ(pid, getpid());
  faults.port_deallocate(port);
  EXPECT_EQ(faults.calls(HostOp::kTaskForPid), 2u);
}

// --- Sweeps -------------------------------------------------------------------------

TEST(FaultSweepTest, EveryFailureOfASingleSampleEndsInItsMessageAndLeaksNothing) {
  constexpr uint64_t kAll = TAVO_SAMPLE_NAME | TAVO_SAMPLE_AGE | TAVO_SAMPLE_CPU |
                            TAVO_SAMPLE_DISK | TAVO_SAMPLE_GPU | TAVO_SAMPLE_WAIT;
  // The sampler's fallible calls in order, and what each failure prints.
  const std::vector<std::string> expected = {
      "proc_pidpath 42 failed(0)\n",
      "task_for_pid failed 3 input/output error\n",
      "task_info failed 3 input/output error\n",
      "task_info failed 3 input/output error\n",
      "proc_pid_rusage 42 failed(4294967295)\n",
  };
  uint64_t runs = sweep_failures([&](uint64_t n) {
    SCOPED_TRACE("failing call " + std::to_string(n));
    FakeHost fake;
    fake.add_process(42, "/usr/bin/cat").start_time = 10;
    FaultInjectingHost faults(&fake);
    faults.fail_nth_fallible(n);
    Context ctx(faults);
    tavo_task_sample record;
    int32_t result = sampling::sample_pid(ctx, 42, &record, 0, kAll);
    EXPECT_EQ(fake.live_handles(), 0u);
    if (!faults.fired()) {
      EXPECT_EQ(result, 0);
      EXPECT_EQ(fake.diagnostic_writes(), 0u);
      EXPECT_EQ(record.age, FakeHost::kClockStart - 10);
      return false;
    }
    EXPECT_EQ(result, -1);
    EXPECT_EQ(fake.diagnostic_writes(), 1u);
    if (n <= expected.size()) {
      EXPECT_EQ(fake.diagnostics(), expected[n - 1]);
    }
    return true;
  });
  EXPECT_EQ(runs, expected.size());
}

}  // namespace
}  // namespace tavo::host
