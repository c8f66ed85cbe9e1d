// The Linux host over a fixture tree in place of /proc: hostile and broken
// files give an error or the documented result, and never another process's
// data.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "host/call_scope.h"
#include "host/linux/linux_host.h"
#include "tavosample.h"

namespace tavo::host::linux_backend {
namespace {

namespace fs = std::filesystem;

// utime 7, stime 3, majflt 5, flags as given, one thread, starttime as given.
std::string stat_text(const std::string& pid, const std::string& name, const char* flags,
                      const char* start) {
  return pid + " (" + name + ") S 1 1 1 0 -1 " + flags + " 100 0 5 0 7 3 0 0 20 0 1 0 " + start +
         " 1000 10 18446744073709551615 4096 8192 140000 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0\n";
}

class FixtureProc : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tavo_fixture_proc_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    // A process whose name holds ") (", spaces and a newline.
    add("123", "stat", stat_text("123", "evil) R 9 9 (x\n y", "4194560", "555"));
    add("123", "status", "Name:\tevil\nTgid:\t123\nvoluntary_ctxt_switches:\t5\n");
    add("123", "schedstat", "1000 2500 3\n");
    add("123", "io", "rchar: 1\nread_bytes: 4096\nwrite_bytes: 8192\n");
    // A stat cut short, one with a time beyond 64 bits, one without io.
    add("124", "stat", "124 (cut) S 1 1 1 0");
    add("124", "status", "Tgid:\t124\n");
    std::string huge = stat_text("125", "huge", "0", "1");
    huge.replace(huge.find(" 7 3 "), 5, " 99999999999999999999 3 ");
    add("125", "stat", huge);
    add("125", "status", "Tgid:\t125\n");
    add("126", "stat", stat_text("126", "noio", "0", "9"));
    add("126", "status", "Tgid:\t126\nvoluntary_ctxt_switches:\t1\n");
    add("126", "schedstat", "1 2 3\n");
    // A thread id: status names another leader.
    add("127", "stat", stat_text("127", "thread", "0", "9"));
    add("127", "status", "Tgid:\t126\n");
    // A kernel thread with its own io.
    add("7", "stat", stat_text("7", "kworker/0:1", "69238880", "2"));
    add("7", "status", "Tgid:\t7\nvoluntary_ctxt_switches:\t40\n");
    add("7", "schedstat", "1 60 3\n");
    add("7", "io", "read_bytes: 10\nwrite_bytes: 20\n");
    fs::create_directory(root_ + "/sys");
    fs::create_directory(root_ + "/0123abc");
  }
  void TearDown() override { fs::remove_all(root_); }

  void add(const std::string& pid, const std::string& file, const std::string& text) {
    fs::create_directories(root_ + "/" + pid);
    std::ofstream(root_ + "/" + pid + "/" + file) << text;
  }

  std::string root_;
};

TEST_F(FixtureProc, HostileNameReadsTheRealFields) {
  LinuxHost h(root_.c_str());
  const uint64_t tick = 1'000'000'000 / static_cast<uint64_t>(sysconf(_SC_CLK_TCK));
  port_t task = kNullPort;
  ASSERT_EQ(h.task_for_pid(123, &task), kSuccess);
  TaskPowerInfoV2 p;
  uint32_t count = kTaskPowerInfoV2Count;
  ASSERT_EQ(h.task_info(task, kTaskPowerInfoV2, &p, &count), kSuccess);
  EXPECT_EQ(p.cpu_energy.total_user, 7 * tick);
  EXPECT_EQ(p.cpu_energy.total_system, 3 * tick);
  EXPECT_EQ(p.cpu_energy.task_interrupt_wakeups, 5u);
  TaskWaitStateInfo w;
  count = kTaskWaitStateInfoCount;
  ASSERT_EQ(h.task_info(task, kTaskWaitStateInfo, &w, &count), kSuccess);
  EXPECT_EQ(w.total_wait_state_time, 2500u);
  EXPECT_FALSE(h.whole_process_counters()) << "a fixture has no taskstats";

  RusageInfoV3 ru;
  ASSERT_EQ(h.proc_pid_rusage(123, kRusageInfoV3, &ru), 0);
  EXPECT_EQ(ru.ri_user_time, 7 * tick);
  EXPECT_EQ(ru.ri_pageins, 5u);
  EXPECT_EQ(ru.ri_proc_start_abstime, 555 * tick);
  EXPECT_EQ(ru.ri_diskio_bytesread, 4096u);
  EXPECT_EQ(ru.ri_diskio_byteswritten, 8192u);
  h.port_deallocate(task);
}

TEST_F(FixtureProc, BrokenFilesFailCleanly) {
  LinuxHost h(root_.c_str());
  port_t task = kNullPort;
  EXPECT_NE(h.task_for_pid(124, &task), kSuccess) << "stat cut short";
  EXPECT_NE(h.task_for_pid(125, &task), kSuccess) << "a time beyond 64 bits";
  EXPECT_EQ(h.task_for_pid(127, &task), kGone) << "a thread that leads no process";
  EXPECT_EQ(h.task_for_pid(999, &task), kGone) << "no such process";
  RusageInfoV3 ru;
  EXPECT_EQ(h.proc_pid_rusage(124, kRusageInfoV3, &ru), -1);
  EXPECT_EQ(h.proc_pid_rusage(125, kRusageInfoV3, &ru), -1);
  EXPECT_EQ(h.proc_pid_rusage(126, kRusageInfoV3, &ru), -1) << "io unreadable";
  char buf[64];
  EXPECT_LE(h.proc_pidpath(123, buf, sizeof buf), 0) << "no exe link in the fixture";
}

TEST_F(FixtureProc, ReplacedProcessMakesTheHandleStale) {
  LinuxHost h(root_.c_str());
  port_t task = kNullPort;
  ASSERT_EQ(h.task_for_pid(126, &task), kSuccess);
  int32_t pid = -1;
  ASSERT_EQ(h.pid_for_task(task, &pid), kSuccess);
  // Another process on the same pid: a different start time.
  add("126", "stat", stat_text("126", "noio", "0", "10"));
  EXPECT_EQ(h.pid_for_task(task, &pid), kGone);
  TaskPowerInfoV2 p;
  uint32_t count = kTaskPowerInfoV2Count;
  EXPECT_EQ(h.task_info(task, kTaskPowerInfoV2, &p, &count), kGone);
  h.port_deallocate(task);
}

// A reading serves the queries of the call that took it, through any handle
// of that process, and never a query of another call: outside a scope each
// query reads afresh; a new scope reads afresh; a new process on the pid is
// never served the old one's reading.
TEST_F(FixtureProc, ReadingsLiveForOneCall) {
  LinuxHost h(root_.c_str());
  auto power = [&](port_t task) {
    TaskPowerInfoV2 p;
    uint32_t count = kTaskPowerInfoV2Count;
    return h.task_info(task, kTaskPowerInfoV2, &p, &count);
  };
  auto wait_ns = [&](port_t task) {
    TaskWaitStateInfo w;
    std::memset(&w, 0, sizeof w);
    uint32_t count = kTaskWaitStateInfoCount;
    EXPECT_EQ(h.task_info(task, kTaskWaitStateInfo, &w, &count), kSuccess);
    return w.total_wait_state_time;
  };
  auto set_wait = [&](int ns) { add("123", "schedstat", "1000 " + std::to_string(ns) + " 3\n"); };

  port_t a = kNullPort, b = kNullPort;
  ASSERT_EQ(h.task_for_pid(123, &a), kSuccess);
  ASSERT_EQ(h.task_for_pid(123, &b), kSuccess);
  ASSERT_EQ(power(a), kSuccess);  // reads 2500
  set_wait(3000);
  EXPECT_EQ(wait_ns(a), 3000u) << "no scope: every query reads afresh";
  {
    CallScope call(h, TAVO_SAMPLE_ALL);
    EXPECT_EQ(wait_ns(a), 3000u);
    set_wait(3500);
    EXPECT_EQ(wait_ns(a), 3000u) << "the same call's reading";
    EXPECT_EQ(wait_ns(b), 3000u) << "whichever handle names the process";
  }
  EXPECT_EQ(wait_ns(a), 3500u) << "the call has ended";
  {
    CallScope call(h, TAVO_SAMPLE_ALL);
    set_wait(4000);
    EXPECT_EQ(wait_ns(b), 4000u) << "a new call reads afresh";
  }

  port_t* tasks = nullptr;
  uint32_t n = 0;
  {
    CallScope pass(h, TAVO_SAMPLE_ALL);
    ASSERT_EQ(h.processor_set_tasks(LinuxHost::kProcessorSetPriv, &tasks, &n), kSuccess);
    set_wait(4500);
    port_t listed = kNullPort;
    for (uint32_t i = 0; i < n; ++i) {
      int32_t pid = -1;
      if (h.pid_for_task(tasks[i], &pid) == kSuccess && pid == 123) listed = tasks[i];
    }
    ASSERT_NE(listed, kNullPort);
    EXPECT_EQ(wait_ns(listed), 4000u) << "the listing's reading serves its pass";
  }
  for (uint32_t i = 0; i < n; ++i) h.port_deallocate(tasks[i]);
  h.vm_deallocate(tasks, n * sizeof(port_t));

  {
    CallScope call(h, TAVO_SAMPLE_ALL);
    ASSERT_EQ(power(b), kSuccess);
    add("123", "stat", stat_text("123", "evil", "4194560", "556"));  // a new process on 123
    TaskWaitStateInfo w;
    uint32_t count = kTaskWaitStateInfoCount;
    EXPECT_EQ(h.task_info(b, kTaskWaitStateInfo, &w, &count), kSuccess)
        << "within the call, the reading that proved it was there";
  }
  TaskWaitStateInfo w;
  uint32_t count = kTaskWaitStateInfoCount;
  EXPECT_EQ(h.task_info(b, kTaskWaitStateInfo, &w, &count), kGone);
  for (port_t t : {a, b}) h.port_deallocate(t);
  EXPECT_EQ(h.live_task_handles(), 0u);
}

TEST_F(FixtureProc, ListingAndKernelTask) {
  LinuxHost h(root_.c_str());
  port_t* tasks = nullptr;
  uint32_t n = 0;
  ASSERT_EQ(h.processor_set_tasks(LinuxHost::kProcessorSetPriv, &tasks, &n), kSuccess);
  std::vector<int32_t> pids;
  for (uint32_t i = 0; i < n; ++i) {
    int32_t pid = -1;
    if (h.pid_for_task(tasks[i], &pid) == kSuccess) pids.push_back(pid);
    h.port_deallocate(tasks[i]);
  }
  h.vm_deallocate(tasks, n * sizeof(port_t));
  std::sort(pids.begin(), pids.end());
  // 127 is listed: the top of a real /proc holds leaders only, so the
  // listing does not read status.
  EXPECT_EQ(pids, (std::vector<int32_t>{0, 123, 126, 127}));

  const uint64_t tick = 1'000'000'000 / static_cast<uint64_t>(sysconf(_SC_CLK_TCK));
  port_t kernel = kNullPort;
  ASSERT_EQ(h.task_for_pid(0, &kernel), kSuccess);
  TaskPowerInfoV2 p;
  uint32_t count = kTaskPowerInfoV2Count;
  ASSERT_EQ(h.task_info(kernel, kTaskPowerInfoV2, &p, &count), kSuccess);
  EXPECT_EQ(p.cpu_energy.total_user, 7 * tick);
  EXPECT_EQ(p.cpu_energy.task_interrupt_wakeups, 40u);
  TaskWaitStateInfo w;
  count = kTaskWaitStateInfoCount;
  ASSERT_EQ(h.task_info(kernel, kTaskWaitStateInfo, &w, &count), kSuccess);
  EXPECT_EQ(w.total_wait_state_time, 60u);
  RusageInfoV3 ru;
  ASSERT_EQ(h.proc_pid_rusage(0, kRusageInfoV3, &ru), 0);
  EXPECT_EQ(ru.ri_proc_start_abstime, 0u);
  EXPECT_EQ(ru.ri_diskio_bytesread, 10u);
  EXPECT_EQ(ru.ri_diskio_byteswritten, 20u);
  h.port_deallocate(kernel);
  EXPECT_EQ(h.live_task_handles(), 0u);
}

}  // namespace
}  // namespace tavo::host::linux_backend
