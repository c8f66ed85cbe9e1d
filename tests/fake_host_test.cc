// The fake host where its behaviour is not obvious: stale handles after kill
// and pid reuse, task lists, the order in which queued closures run, and a
// wait that fails instead of hanging.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "host/testing/fake_host.h"
#include "sampling/context.h"
#include "sampling/sample_one.h"

namespace tavo::host::fake {
namespace {

using Log = std::vector<std::string>;

class FakeHostTest : public ::testing::Test {
 protected:
  // Collects misuse reports instead of aborting.
  void collect_failures() {
    host.set_failure_handler([this](const std::string& what) { failures.push_back(what); });
  }

  port_t handle_of(int32_t pid) {
    port_t port = kNullPort;
    EXPECT_EQ(host.task_for_pid(pid, &port), kSuccess);
    return port;
  }

  FakeHost host;
  std::vector<std::string> failures;
};

TEST_F(FakeHostTest, HandleNeverAnswersForAnotherProcess) {
  FakeProcess& first = host.add_process(42, "/bin/first");
  first.power.task_energy = 1;
  port_t old_handle = handle_of(42);
  EXPECT_EQ(old_handle, FakeHost::kFirstHandle);

  // The pid is reused by a new process.
  FakeProcess& second = host.add_process(42, "/bin/second");
  second.power.task_energy = 2;
  port_t new_handle = handle_of(42);
  EXPECT_NE(new_handle, old_handle);

  TaskPowerInfoV2 power{};
  uint32_t count = kTaskPowerInfoV2Count;
  int32_t pid = -7;
  EXPECT_EQ(host.pid_for_task(old_handle, &pid), kGone);
  EXPECT_EQ(pid, -7) << "untouched on failure";
  EXPECT_EQ(host.task_info(old_handle, kTaskPowerInfoV2, &power, &count), kGone);
  EXPECT_EQ(power.task_energy, 0u);
  EXPECT_EQ(host.task_info(new_handle, kTaskPowerInfoV2, &power, &count), kSuccess);
  EXPECT_EQ(power.task_energy, 2u);
  EXPECT_EQ(count, kTaskPowerInfoV2Count);

  // After kill every handle is stale, but still held until released.
  EXPECT_TRUE(host.kill(42));
  EXPECT_EQ(host.pid_for_task(new_handle, &pid), kGone);
  EXPECT_EQ(host.live_handles(), 2u);
  host.port_deallocate(old_handle);
  host.port_deallocate(new_handle);
  EXPECT_EQ(host.live_handles(), 0u);

  // A released handle is unknown, and releasing it again is ignored.
  EXPECT_EQ(host.pid_for_task(new_handle, &pid), kInvalidArgument);
  host.port_deallocate(new_handle);
  EXPECT_EQ(host.ignored_deallocations(), 1u);
  EXPECT_EQ(host.task_for_pid(42, &new_handle), kGone);
}

TEST_F(FakeHostTest, ProcessWithoutExecutableAndForcedResults) {
  host.add_process(2, std::nullopt);  // a kernel thread
  FakeProcess& p = host.add_process(7, "/usr/bin/a-long-name");
  char buf[4096];
  EXPECT_EQ(host.proc_pidpath(2, buf, sizeof buf), 0);
  EXPECT_EQ(host.proc_pidpath(99, buf, sizeof buf), -1) << "no such process";
  EXPECT_EQ(host.proc_pidpath(7, buf, 10), 0) << "a path that does not fit is a failure";
  ASSERT_EQ(host.proc_pidpath(7, buf, sizeof buf), 20);
  EXPECT_STREQ(buf, "/usr/bin/a-long-name");

  p.task_for_pid_result = kDenied;
  p.pidpath_result = -1;
  p.rusage_result = 5;
  port_t port = kNullPort;
  RusageInfoV3 ru{};
  EXPECT_EQ(host.task_for_pid(7, &port), kDenied);
  EXPECT_EQ(port, kNullPort);
  EXPECT_EQ(host.proc_pidpath(7, buf, sizeof buf), -1);
  EXPECT_EQ(host.proc_pid_rusage(7, kRusageInfoV3, &ru), 5);
  EXPECT_EQ(host.live_handles(), 0u);

  p.rusage_result.reset();
  p.start_time = 77;
  p.rusage.ri_proc_start_abstime = 1;  // start_time wins
  p.rusage.ri_pageins = 3;
  ASSERT_EQ(host.proc_pid_rusage(7, kRusageInfoV3, &ru), 0);
  EXPECT_EQ(ru.ri_proc_start_abstime, 77u);
  EXPECT_EQ(ru.ri_pageins, 3u);
}

TEST_F(FakeHostTest, TaskListsInTheChosenOrderWithStaleEntries) {
  host.add_process(30, "/bin/c");
  host.add_process(10, "/bin/a");
  host.add_process(20, "/bin/b");
  port_t* tasks = nullptr;
  uint32_t count = 0;
  auto pids_of = [&] {
    std::vector<int32_t> pids;
    for (uint32_t i = 0; i < count; ++i) {
      int32_t pid = -1;
      pids.push_back(host.pid_for_task(tasks[i], &pid) == kSuccess ? pid : -1);
    }
    return pids;
  };

  // Set 0 lists every live process in the order it was added.
  ASSERT_EQ(host.processor_set_tasks(FakeHost::processor_set_priv(0), &tasks, &count), kSuccess);
  EXPECT_EQ(pids_of(), (std::vector<int32_t>{30, 10, 20}));
  EXPECT_EQ(host.live_task_lists(), 1u);
  for (uint32_t i = 0; i < count; ++i) host.port_deallocate(tasks[i]);
  host.vm_deallocate(tasks, count * sizeof(port_t));

  // A chosen list may name a pid that is gone by the time it is listed.
  host.set_task_list(0, {20, 99, 10});
  ASSERT_EQ(host.processor_set_tasks(FakeHost::processor_set_priv(0), &tasks, &count), kSuccess);
  EXPECT_EQ(pids_of(), (std::vector<int32_t>{20, -1, 10}));
  EXPECT_EQ(host.live_handles(), 3u) << "the stale entry is a handle to release too";
  for (uint32_t i = 0; i < count; ++i) host.port_deallocate(tasks[i]);
  host.vm_deallocate(tasks, count * sizeof(port_t));
  EXPECT_EQ(host.live_handles(), 0u);
  EXPECT_EQ(host.live_task_lists(), 0u);

  // The name port is not the privileged one.
  EXPECT_EQ(host.processor_set_tasks(FakeHost::processor_set_name(0), &tasks, &count),
            kInvalidArgument);
}

TEST_F(FakeHostTest, DiesWhenItsHandleIsFirstQueried) {
  host.add_process(5, "/bin/short-lived");
  host.kill_on_first_query(5);
  port_t port = handle_of(5);  // listing or obtaining a handle is not a query
  int32_t pid = 0;
  EXPECT_EQ(host.pid_for_task(port, &pid), kGone);
  EXPECT_EQ(host.process(5), nullptr);
  host.port_deallocate(port);
}

TEST_F(FakeHostTest, CallHookSeesEachCallBeforeItAnswers) {
  host.add_process(8, "/bin/x");
  host.set_call_hook([this](const std::string& call) {
    if (call == "proc_pid_rusage 8") host.kill(8);
  });
  char buf[64];
  RusageInfoV3 ru{};
  EXPECT_GT(host.proc_pidpath(8, buf, sizeof buf), 0);
  EXPECT_EQ(host.proc_pid_rusage(8, kRusageInfoV3, &ru), -1);
  EXPECT_EQ(host.log(), (Log{"proc_pidpath 8", "proc_pid_rusage 8"}));
}

TEST_F(FakeHostTest, VmDeallocateOfTheWrongSizeOrTwiceIsReported) {
  collect_failures();
  host.add_process(1, "/sbin/init");
  port_t* tasks = nullptr;
  uint32_t count = 0;
  ASSERT_EQ(host.processor_set_tasks(FakeHost::processor_set_priv(0), &tasks, &count), kSuccess);
  host.port_deallocate(tasks[0]);
  host.vm_deallocate(tasks, 1);
  EXPECT_EQ(host.live_task_lists(), 1u) << "a wrong size frees nothing";
  host.vm_deallocate(tasks, count * sizeof(port_t));
  host.vm_deallocate(tasks, count * sizeof(port_t));
  EXPECT_EQ(failures, (std::vector<std::string>{
                          "vm_deallocate of 1 bytes for a task list of 4",
                          "vm_deallocate of memory that is not a live task list"}));
}

// The example at the top of fake_host.h, kept honest.
TEST_F(FakeHostTest, UsageExampleHolds) {
  FakeProcess& cat = host.add_process(42, "/usr/bin/cat");
  cat.power.gpu_energy.task_gpu_utilisation = 5000;
  host.process(42)->power_result = kDenied;
  Context ctx(host);
  tavo_task_sample record;
  EXPECT_EQ(sampling::sample_pid(ctx, 42, &record, 0, TAVO_SAMPLE_GPU), -1);
  EXPECT_EQ(host.log(), (Log{"task_for_pid 42", "task_info 1001 26", "port_deallocate 1001"}));
  EXPECT_EQ(host.live_handles(), 0u);
  EXPECT_EQ(host.diagnostics(), "task_info failed 2 permission denied\n");
  EXPECT_EQ(host.diagnostic_writes(), 1u);
}

TEST_F(FakeHostTest, ClockMovesOnlyWhenTold) {
  collect_failures();
  EXPECT_EQ(host.absolute_time(), FakeHost::kClockStart);
  host.advance(5);
  EXPECT_EQ(host.absolute_time(), FakeHost::kClockStart + 5);
  host.set_time(0);
  EXPECT_EQ(failures, std::vector<std::string>{"the clock never reads 0"});
  EXPECT_EQ(host.absolute_time(), FakeHost::kClockStart + 5);
  EXPECT_EQ(host.calls("absolute_time"), 3u);
}

// --- Dispatch -------------------------------------------------------------------

TEST_F(FakeHostTest, DrainRunsEveryQueueOldestFirst) {
  auto a = host.queue_create("a");
  auto b = host.queue_create("b");
  std::vector<std::string> ran;
  a->async([&] {
    ran.push_back("a1");
    a->async([&] { ran.push_back("a3"); });  // behind what is already queued
  });
  b->async([&] { ran.push_back("b1"); });
  a->async([&] { ran.push_back("a2"); });
  EXPECT_TRUE(ran.empty()) << "nothing runs until the test drains";
  EXPECT_EQ(host.pending_closures(), 3u);
  EXPECT_EQ(host.drain(), 4u);
  EXPECT_EQ(ran, (std::vector<std::string>{"a1", "b1", "a2", "a3"}));
  EXPECT_EQ(host.queue_labels(), (std::vector<std::string>{"a", "b"}));
}

TEST_F(FakeHostTest, SyncRunsAfterWhatItsQueueHasQueuedOnly) {
  auto a = host.queue_create("a");
  auto b = host.queue_create("b");
  std::vector<std::string> ran;
  b->async([&] { ran.push_back("b1"); });
  a->async([&] {
    ran.push_back("a1");
    a->async([&] { ran.push_back("a-later"); });
  });
  a->sync([&] { ran.push_back("sync"); });
  EXPECT_EQ(ran, (std::vector<std::string>{"a1", "sync"}));
  host.drain();
  EXPECT_EQ(ran, (std::vector<std::string>{"a1", "sync", "b1", "a-later"}));
}

TEST_F(FakeHostTest, QueueStaysSerialWhenAClosureWaits) {
  // The tracker's shape: a closure on one queue waits for a signal that
  // closures on another give; the waiting queue's own closures must not run
  // inside it.
  auto update = host.queue_create("update");
  auto sample = host.queue_create("sample");
  auto done = host.semaphore_create(0);
  std::vector<std::string> ran;
  update->async([&] {
    ran.push_back("refresh");
    sample->async([&] { ran.push_back("handler"); });
    sample->async([&] { done->signal(); });
    sample->async([&] { ran.push_back("after signal"); });
    done->wait();
    ran.push_back("refreshed");
  });
  update->async([&] { ran.push_back("next update"); });
  host.drain();
  EXPECT_EQ(ran, (std::vector<std::string>{"refresh", "handler", "refreshed", "next update",
                                           "after signal"}));
}

TEST_F(FakeHostTest, WaitStopsRunningOnceItHasACount) {
  auto q = host.queue_create("q");
  auto s = host.semaphore_create(0);
  int later = 0;
  q->async([&] { s->signal(); });
  q->async([&] { ++later; });
  s->wait();
  EXPECT_EQ(later, 0);
  EXPECT_EQ(host.pending_closures(), 1u);
  s->signal();
  s->wait();  // a count given before the wait is not lost
  EXPECT_EQ(host.pending_closures(), 1u);
  EXPECT_EQ(host.semaphore_values(), std::vector<long>{0});
}

TEST_F(FakeHostTest, ImpossibleWaitsAndSelfSyncAreReported) {
  collect_failures();
  auto q = host.queue_create("q");
  auto s = host.semaphore_create(0);
  s->wait();
  q->async([&] { s->wait(); });  // its signal sits behind it on its own queue
  q->async([&] { s->signal(); });
  host.drain();
  q->async([&] { q->sync([] {}); });
  host.drain();
  EXPECT_EQ(failures, (std::vector<std::string>{
                          "semaphore wait that nothing can signal: count 0, no closure queued",
                          "semaphore wait that nothing can signal: count 0, 1 closure(s) queued "
                          "behind a running one",
                          "sync called from the queue's own closure (queue \"q\")"}));
}

TEST(FakeHostDeathTest, WaitThatNothingCanSatisfyStopsTheTest) {
  FakeHost host;
  auto s = host.semaphore_create(0);
  EXPECT_DEATH(s->wait(), "FakeHost: semaphore wait that nothing can signal");
}

TEST_F(FakeHostTest, ClosuresOfADestroyedQueueAreDropped) {
  auto q = host.queue_create("q");
  bool ran = false;
  q->async([&] { ran = true; });
  q.reset();
  EXPECT_EQ(host.drain(), 0u);
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace tavo::host::fake
