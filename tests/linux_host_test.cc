// The Linux host on the real kernel, against children of known behaviour.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <linux/sched.h>
#include <pthread.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "host/linux/linux_host.h"
#include "host/linux/proc_parse.h"
#include "support/child_process.h"

namespace tavo::host::linux_backend {
namespace {

using tavo::testing::Child;
namespace fs = std::filesystem;

// A scratch directory on the real disk (tmpfs would not count written bytes).
class ScratchDir {
 public:
  ScratchDir() {
    char tmpl[] = "/var/tmp/tavo_linux_host_XXXXXX";
    path_ = mkdtemp(tmpl) ? tmpl : "";
  }
  ~ScratchDir() {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A copy of /bin/sleep under `name`, run with a long sleep; killed on exit.
class SleepAs {
 public:
  SleepAs(const std::string& dir, const std::string& name) : path_(dir + "/" + name) {
    fs::copy_file("/bin/sleep", path_);
    fs::permissions(path_, fs::perms::owner_all);
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) std::abort();
    pid_ = fork();
    if (pid_ == 0) {
      close(ready[0]);
      execl(path_.c_str(), path_.c_str(), "300", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(ready[1]);
    char c;
    (void)!read(ready[0], &c, 1);  // end of file once exec has closed it
    close(ready[0]);
  }
  ~SleepAs() {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  pid_t pid() const { return pid_; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  pid_t pid_ = -1;
};

std::string read_text(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

StatFields stat_of(pid_t pid) {
  StatFields st;
  EXPECT_TRUE(parse_stat(read_text("/proc/" + std::to_string(pid) + "/stat"), &st));
  return st;
}

TaskPowerInfoV2 power_of(LinuxHost& h, port_t task) {
  TaskPowerInfoV2 p;
  std::memset(&p, 0xab, sizeof p);
  uint32_t count = kTaskPowerInfoV2Count;
  EXPECT_EQ(h.task_info(task, kTaskPowerInfoV2, &p, &count), kSuccess);
  EXPECT_EQ(count, kTaskPowerInfoV2Count);
  return p;
}

TEST(LinuxHostPath, LongNameDeletedFileAndTruncation) {
  ScratchDir dir;
  ASSERT_FALSE(dir.path().empty());
  LinuxHost h;
  const std::string long_name(200, 'n');
  SleepAs long_one(dir.path(), long_name);
  char buf[4096];
  int n = h.proc_pidpath(long_one.pid(), buf, sizeof buf);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buf, n), long_one.path());
  EXPECT_EQ(buf[n], '\0');
  // A buffer the path fills exactly (no room for the NUL) or overflows is a failure.
  EXPECT_LE(h.proc_pidpath(long_one.pid(), buf, static_cast<uint32_t>(long_one.path().size())), 0);
  EXPECT_GT(h.proc_pidpath(long_one.pid(), buf, static_cast<uint32_t>(long_one.path().size() + 1)),
            0);

  // A file that is really named "... (deleted)" keeps its name; an unlinked
  // executable loses the kernel's mark.
  SleepAs named(dir.path(), "odd (deleted)");
  n = h.proc_pidpath(named.pid(), buf, sizeof buf);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buf, n), named.path());
  SleepAs removed(dir.path(), "gone\nwith newline");
  fs::remove(removed.path());
  n = h.proc_pidpath(removed.pid(), buf, sizeof buf);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buf, n), removed.path()) << "bytes kept as they are";
}

TEST(LinuxHostPath, KernelThreadsZombiesAndLeaderlessProcesses) {
  LinuxHost h;
  char buf[4096];
  EXPECT_LE(h.proc_pidpath(0, buf, sizeof buf), 0);
  EXPECT_LE(h.proc_pidpath(2, buf, sizeof buf), 0) << "kthreadd has no executable";

  Child zombie([](Child&) { _exit(0); });
  // Z alone is not enough: other threads of the child (a sanitizer's) may
  // still be on their way out.
  ASSERT_TRUE(tavo::testing::wait_until([&] { return stat_is_exited(stat_of(zombie.pid())); }));
  EXPECT_LE(h.proc_pidpath(zombie.pid(), buf, sizeof buf), 0);

  // The leader exits through the raw system call; a thread lives on.
  Child leaderless([](Child& self) {
    std::thread([&self] {
      self.signal();
      tavo::testing::sleep_forever();
    }).detach();
    syscall(SYS_exit, 0);
  });
  ASSERT_TRUE(leaderless.wait());
  ASSERT_TRUE(tavo::testing::wait_until([&] { return stat_of(leaderless.pid()).state == 'Z'; }));
  int n = h.proc_pidpath(leaderless.pid(), buf, sizeof buf);
  ASSERT_GT(n, 0);
  char self_exe[4096];
  ssize_t m = readlink("/proc/self/exe", self_exe, sizeof self_exe);
  ASSERT_GT(m, 0);
  EXPECT_EQ(std::string(buf, n), std::string(self_exe, m));
  port_t task = kNullPort;
  EXPECT_EQ(h.task_for_pid(leaderless.pid(), &task), kSuccess) << "still a live process";
  h.port_deallocate(task);
}

TEST(LinuxHostTask, CpuTimeOfABurner) {
  LinuxHost h;
  Child burner([](Child& self) {
    tavo::testing::burn_cpu_ns(300'000'000);
    self.signal();
    tavo::testing::sleep_forever();
  });
  port_t task = kNullPort;
  ASSERT_EQ(h.task_for_pid(burner.pid(), &task), kSuccess);
  ASSERT_TRUE(burner.wait());
  TaskPowerInfoV2 p = power_of(h, task);
  uint64_t cpu = p.cpu_energy.total_user + p.cpu_energy.total_system;
  EXPECT_GE(cpu, 250'000'000u);
  EXPECT_LE(cpu, 2'000'000'000u);
  EXPECT_EQ(p.cpu_energy.task_platform_idle_wakeups, 0u);
  EXPECT_EQ(p.cpu_energy.task_timer_wakeups_bin_1, 0u);
  EXPECT_EQ(p.cpu_energy.task_timer_wakeups_bin_2, 0u);
  EXPECT_EQ(p.task_energy, 0u);
  EXPECT_EQ(p.task_pset_switches, 0u);
  EXPECT_EQ(p.gpu_energy.task_gpu_utilisation, 0u) << "no DRM device here";
  EXPECT_TRUE(p.task_ptime == cpu || p.task_ptime == 0);

  RusageInfoV3 ru;
  ASSERT_EQ(h.proc_pid_rusage(burner.pid(), kRusageInfoV3, &ru), 0);
  EXPECT_GE(ru.ri_user_time + ru.ri_system_time, cpu);
  EXPECT_EQ(ru.ri_cpu_time_qos_default, ru.ri_user_time + ru.ri_system_time);
  EXPECT_EQ(ru.ri_cpu_time_qos_maintenance, 0u);
  // Started within the last minute on the host clock.
  uint64_t now = h.absolute_time();
  EXPECT_LE(ru.ri_proc_start_abstime, now);
  EXPECT_LT(now - ru.ri_proc_start_abstime, 60'000'000'000u);
  h.port_deallocate(task);
  EXPECT_EQ(h.live_task_handles(), 0u);
}

TEST(LinuxHostTask, WholeProcessWakeupsAndWaitWithTaskstats) {
  if (!tavo::testing::is_root()) GTEST_SKIP() << "taskstats needs CAP_NET_ADMIN";
  LinuxHost h;
  // 200 voluntary sleeps in a second thread: the main thread's own count
  // (what /proc/<pid>/status shows) stays small.
  Child sleeper([](Child& self) {
    std::thread([] {
      for (int i = 0; i < 200; ++i) usleep(100);
    }).join();
    self.signal();
    tavo::testing::sleep_forever();
  });
  ASSERT_TRUE(sleeper.wait());
  port_t task = kNullPort;
  ASSERT_EQ(h.task_for_pid(sleeper.pid(), &task), kSuccess);
  TaskPowerInfoV2 p = power_of(h, task);
  EXPECT_GE(p.cpu_energy.task_interrupt_wakeups, 200u);
  TaskWaitStateInfo w;
  std::memset(&w, 0xab, sizeof w);
  uint32_t count = kTaskWaitStateInfoCount;
  ASSERT_EQ(h.task_info(task, kTaskWaitStateInfo, &w, &count), kSuccess);
  EXPECT_EQ(w.total_wait_sfi_state_time, 0u);
  for (uint32_t r : w.reserved) EXPECT_EQ(r, 0u);
  EXPECT_TRUE(h.whole_process_counters());
  h.port_deallocate(task);
}

TEST(LinuxHostTask, DiskBytesOfAWriter) {
  ScratchDir dir;
  ASSERT_FALSE(dir.path().empty());
  LinuxHost h;
  const std::string file = dir.path() + "/data";
  constexpr size_t kBytes = 4 << 20;
  Child writer([&file](Child& self) {
    int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char> block(1 << 20, 'x');
    for (size_t done = 0; done < kBytes; done += block.size())
      if (write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size())) _exit(1);
    fsync(fd);
    close(fd);
    self.signal();
    tavo::testing::sleep_forever();
  });
  ASSERT_TRUE(writer.wait());
  RusageInfoV3 ru;
  ASSERT_EQ(h.proc_pid_rusage(writer.pid(), kRusageInfoV3, &ru), 0);
  EXPECT_GE(ru.ri_diskio_byteswritten, kBytes);
  EXPECT_LT(ru.ri_diskio_byteswritten, 4 * kBytes);
}

TEST(LinuxHostTask, ZombieReapedAndReleasedHandles) {
  LinuxHost h;
  Child child([](Child& self) {
    self.wait();
    _exit(0);
  });
  port_t task = kNullPort;
  ASSERT_EQ(h.task_for_pid(child.pid(), &task), kSuccess);
  int32_t pid = -1;
  ASSERT_EQ(h.pid_for_task(task, &pid), kSuccess);
  EXPECT_EQ(pid, child.pid());

  child.signal();
  ASSERT_TRUE(tavo::testing::wait_until([&] { return stat_is_exited(stat_of(child.pid())); }));
  // A zombie is still a process, with its final counters, until it is reaped.
  port_t again = kNullPort;
  EXPECT_EQ(h.task_for_pid(child.pid(), &again), kSuccess) << "a zombie has a task";
  h.port_deallocate(again);
  EXPECT_EQ(h.pid_for_task(task, &pid), kSuccess);
  EXPECT_EQ(pid, child.pid());
  TaskPowerInfoV2 p;
  uint32_t count = kTaskPowerInfoV2Count;
  EXPECT_EQ(h.task_info(task, kTaskPowerInfoV2, &p, &count), kSuccess);
  pid = -1;

  child.reap();
  EXPECT_EQ(h.pid_for_task(task, &pid), kGone);
  EXPECT_EQ(pid, -1) << "untouched on failure";
  EXPECT_EQ(h.task_info(task, kTaskPowerInfoV2, &p, &count), kGone);
  RusageInfoV3 ru;
  EXPECT_NE(h.proc_pid_rusage(child.pid(), kRusageInfoV3, &ru), 0);

  h.port_deallocate(task);
  EXPECT_EQ(h.pid_for_task(task, &pid), kInvalidArgument);
  h.port_deallocate(task);  // a second release is ignored
  EXPECT_EQ(h.pid_for_task(kNullPort, &pid), kInvalidArgument);
  EXPECT_EQ(h.pid_for_task(0xdeadbeef, &pid), kInvalidArgument);
  EXPECT_EQ(h.live_task_handles(), 0u);
}

// What a handle's power query left for its wait query is not an answer once
// the process has been reaped.
TEST(LinuxHostTask, LeftCountersEndWithTheProcess) {
  LinuxHost h;
  Child child([](Child&) { tavo::testing::sleep_forever(); });
  port_t task = kNullPort;
  ASSERT_EQ(h.task_for_pid(child.pid(), &task), kSuccess);
  power_of(h, task);
  kill(child.pid(), SIGKILL);
  child.reap();
  TaskWaitStateInfo w;
  uint32_t count = kTaskWaitStateInfoCount;
  EXPECT_EQ(h.task_info(task, kTaskWaitStateInfo, &w, &count), kGone);
  h.port_deallocate(task);
}

// As root, clone3 with set_tid places a new process on a pid just freed.
pid_t spawn_sleeper_at(pid_t pid) {
  const pid_t r = tavo::testing::fork_at(pid);
  if (r == 0) tavo::testing::sleep_forever();
  return r;
}

TEST(LinuxHostTask, HandleNeverNamesTheNextHolderOfItsPid) {
  if (!tavo::testing::is_root()) GTEST_SKIP() << "placing a pid needs CAP_SYS_ADMIN";
  LinuxHost h;
  Child first([](Child&) { tavo::testing::sleep_forever(); });
  pid_t pid = first.pid();
  port_t old_task = kNullPort;
  ASSERT_EQ(h.task_for_pid(pid, &old_task), kSuccess);
  kill(pid, SIGKILL);
  first.reap();

  pid_t second = spawn_sleeper_at(pid);
  ASSERT_EQ(second, pid) << strerror(errno);
  int32_t got = -1;
  EXPECT_EQ(h.pid_for_task(old_task, &got), kGone);
  TaskPowerInfoV2 p;
  uint32_t count = kTaskPowerInfoV2Count;
  EXPECT_EQ(h.task_info(old_task, kTaskPowerInfoV2, &p, &count), kGone);
  TaskWaitStateInfo w;
  count = kTaskWaitStateInfoCount;
  EXPECT_EQ(h.task_info(old_task, kTaskWaitStateInfo, &w, &count), kGone);

  port_t new_task = kNullPort;
  ASSERT_EQ(h.task_for_pid(pid, &new_task), kSuccess);
  EXPECT_NE(new_task, old_task);
  EXPECT_EQ(h.pid_for_task(new_task, &got), kSuccess);
  EXPECT_EQ(got, pid);
  EXPECT_EQ(h.pid_for_task(old_task, &got), kGone);
  kill(second, SIGKILL);
  waitpid(second, nullptr, 0);
  h.port_deallocate(old_task);
  h.port_deallocate(new_task);
}

// task_for_pid of a pid whose cached holder has been reaped since names the
// new holder, however recent the cache is; a zombie is still its holder.
TEST(LinuxHostTask, TaskForPidAfterTheHolderEnded) {
  if (!tavo::testing::is_root()) GTEST_SKIP() << "placing a pid needs CAP_SYS_ADMIN";
  LinuxHost h;
  Child first([](Child&) { tavo::testing::sleep_forever(); });
  const pid_t pid = first.pid();
  port_t task = kNullPort;
  ASSERT_EQ(h.task_for_pid(pid, &task), kSuccess);
  h.port_deallocate(task);
  kill(pid, SIGKILL);
  while (!stat_is_exited(stat_of(pid))) usleep(1000);
  EXPECT_EQ(h.task_for_pid(pid, &task), kSuccess) << "a zombie has a task until it is reaped";
  h.port_deallocate(task);
  first.reap();

  ASSERT_EQ(spawn_sleeper_at(pid), pid) << strerror(errno);
  ASSERT_EQ(h.task_for_pid(pid, &task), kSuccess);
  int32_t got = -1;
  EXPECT_EQ(h.pid_for_task(task, &got), kSuccess) << "the handle names the new holder";
  EXPECT_EQ(got, pid);
  power_of(h, task);
  h.port_deallocate(task);
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  EXPECT_EQ(h.task_for_pid(pid, &task), kGone);
  EXPECT_EQ(h.live_task_handles(), 0u);
}

TEST(LinuxHostTask, ThreadThatLeadsNoProcess) {
  LinuxHost h;
  std::atomic<pid_t> tid{0};
  std::atomic<bool> done{false};
  std::thread t([&] {
    tid = static_cast<pid_t>(syscall(SYS_gettid));
    while (!done) usleep(1000);
  });
  while (tid == 0) usleep(100);
  port_t task = kNullPort;
  EXPECT_EQ(h.task_for_pid(tid, &task), kGone);
  EXPECT_EQ(h.task_for_pid(-5, &task), kInvalidArgument);
  done = true;
  t.join();
  EXPECT_EQ(h.task_for_pid(getpid(), &task), kSuccess);
  h.port_deallocate(task);
}

TEST(LinuxHostTask, KernelTaskSumsKernelThreads) {
  LinuxHost h;
  port_t task = kNullPort;
  ASSERT_EQ(h.task_for_pid(0, &task), kSuccess);
  int32_t pid = -1;
  ASSERT_EQ(h.pid_for_task(task, &pid), kSuccess);
  EXPECT_EQ(pid, 0);
  TaskPowerInfoV2 p = power_of(h, task);
  // At least what kthreadd and one other kernel thread have used.
  StatFields kthreadd = stat_of(2);
  const uint64_t hz = static_cast<uint64_t>(sysconf(_SC_CLK_TCK));
  EXPECT_GE(p.cpu_energy.total_user + p.cpu_energy.total_system,
            ticks_to_ns(kthreadd.utime + kthreadd.stime, hz));
  if (tavo::testing::is_root()) {
    EXPECT_GT(p.cpu_energy.task_interrupt_wakeups, 0u);
  }
  RusageInfoV3 ru;
  ASSERT_EQ(h.proc_pid_rusage(0, kRusageInfoV3, &ru), 0);
  EXPECT_EQ(ru.ri_proc_start_abstime, 0u);
  EXPECT_GE(ru.ri_user_time + ru.ri_system_time,
            p.cpu_energy.total_user + p.cpu_energy.total_system);
  h.port_deallocate(task);
}

TEST(LinuxHostProcessorSets, OneSetListingKernelTaskAndProcesses) {
  LinuxHost h;
  port_t host = h.host_self();
  ASSERT_NE(host, kNullPort);
  const port_t* names = nullptr;
  uint32_t count = 0;
  ASSERT_EQ(h.host_processor_sets(host, &names, &count), kSuccess);
  ASSERT_EQ(count, 1u);
  port_t priv = kNullPort;
  ASSERT_EQ(h.host_processor_set_priv(host, names[0], &priv), kSuccess);
  ASSERT_NE(priv, kNullPort);
  EXPECT_EQ(h.processor_set_tasks(names[0] + 100, nullptr, nullptr), kInvalidArgument);

  Child child([](Child&) { tavo::testing::sleep_forever(); });
  port_t* tasks = nullptr;
  uint32_t n = 0;
  ASSERT_EQ(h.processor_set_tasks(priv, &tasks, &n), kSuccess);
  ASSERT_GT(n, 2u);
  std::vector<int32_t> pids;
  for (uint32_t i = 0; i < n; ++i) {
    int32_t pid = -1;
    if (h.pid_for_task(tasks[i], &pid) == kSuccess) pids.push_back(pid);
  }
  ASSERT_FALSE(pids.empty());
  // Last: what the processes' records could not take of the machine's
  // energy is the kernel's, settled when its turn comes.
  EXPECT_EQ(pids.back(), 0) << "the kernel task comes last";
  EXPECT_EQ(std::count(pids.begin(), pids.end(), 0), 1);
  auto has = [&](int32_t p) { return std::find(pids.begin(), pids.end(), p) != pids.end(); };
  EXPECT_TRUE(has(getpid()));
  EXPECT_TRUE(has(child.pid()));
  EXPECT_FALSE(has(2)) << "kernel threads are not listed one by one";
  for (uint32_t i = 0; i < n; ++i) h.port_deallocate(tasks[i]);
  h.vm_deallocate(tasks, n * sizeof(port_t));
  EXPECT_EQ(h.live_task_handles(), 0u);
}

TEST(LinuxHostMisc, ClockErrorsAndBadArguments) {
  LinuxHost h;
  uint64_t a = h.absolute_time();
  uint64_t b = h.absolute_time();
  EXPECT_GT(a, 0u);
  EXPECT_GE(b, a);
  const kern_return_t codes[] = {kSuccess, kGone, kDenied, kIoError, kNoMemory,
                                 kInvalidArgument, kNotSupported, 99, -1};
  for (kern_return_t c : codes) {
    ASSERT_NE(h.error_string(c), nullptr);
    EXPECT_GT(std::strlen(h.error_string(c)), 0u);
  }
  EXPECT_STRNE(h.error_string(kGone), h.error_string(kDenied));
  EXPECT_EQ(h.geteuid(), static_cast<uint32_t>(geteuid()));

  port_t task = kNullPort;
  ASSERT_EQ(h.task_for_pid(getpid(), &task), kSuccess);
  TaskPowerInfoV2 p;
  uint32_t count = kTaskPowerInfoV2Count - 1;
  EXPECT_EQ(h.task_info(task, kTaskPowerInfoV2, &p, &count), kInvalidArgument);
  count = 64;
  EXPECT_EQ(h.task_info(task, 12345, &p, &count), kInvalidArgument);
  TaskWaitStateInfo w;
  count = kTaskWaitStateInfoCount - 1;
  EXPECT_EQ(h.task_info(task, kTaskWaitStateInfo, &w, &count), kInvalidArgument);
  RusageInfoV3 ru;
  EXPECT_EQ(h.proc_pid_rusage(getpid(), 2, &ru), -1);
  h.port_deallocate(task);
}

TEST(LinuxHostRights, FallbackCountersWithoutCapNetAdmin) {
  if (!tavo::testing::is_root()) GTEST_SKIP() << "needs root to become nobody";
  // In a child that has become nobody: taskstats refuses, the main thread's
  // counters from /proc stand in, and the host says so.
  pid_t pid = fork();
  if (pid == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(10);
    LinuxHost h;
    port_t task = kNullPort;
    if (h.task_for_pid(getpid(), &task) != kSuccess) _exit(11);
    if (!h.whole_process_counters()) _exit(12);
    TaskPowerInfoV2 p;
    uint32_t count = kTaskPowerInfoV2Count;
    if (h.task_info(task, kTaskPowerInfoV2, &p, &count) != kSuccess) _exit(13);
    TaskWaitStateInfo w;
    count = kTaskWaitStateInfoCount;
    if (h.task_info(task, kTaskWaitStateInfo, &w, &count) != kSuccess) _exit(14);
    if (h.whole_process_counters()) _exit(15);
    StatusFields s;
    if (!parse_status(read_text("/proc/self/status"), &s)) _exit(16);
    if (p.cpu_energy.task_interrupt_wakeups > s.voluntary_ctxt_switches) _exit(17);
    // Another user's process: its io file is out of reach.
    RusageInfoV3 ru;
    if (h.proc_pid_rusage(1, kRusageInfoV3, &ru) != -1) _exit(18);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(LinuxHostThreads, ConcurrentHandlesAndQueries) {
  LinuxHost h;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        port_t task = kNullPort;
        if (h.task_for_pid(getpid(), &task) != kSuccess) {
          ++failures;
          continue;
        }
        TaskPowerInfoV2 p;
        uint32_t count = kTaskPowerInfoV2Count;
        if (h.task_info(task, kTaskPowerInfoV2, &p, &count) != kSuccess) ++failures;
        int32_t pid = -1;
        if (h.pid_for_task(task, &pid) != kSuccess || pid != getpid()) ++failures;
        h.port_deallocate(task);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(h.live_task_handles(), 0u);
}

}  // namespace
}  // namespace tavo::host::linux_backend
