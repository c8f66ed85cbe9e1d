// Whole-system passes through the Linux host, as the sampler makes them:
// what is kept from one pass to the next must never show old data, another
// process's data, or lose a process.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "host/call_scope.h"
#include "host/emulated/emulated_host.h"
#include "host/linux/bpf/bpf_policy.h"
#include "host/linux/linux_host.h"
#include "support/child_process.h"
#include "tavosample.h"
#if TAVO_HAVE_BPF
#include "host/linux/process/bpf_task_source.h"
#endif

namespace tavo::host::linux_backend {
namespace {

using tavo::testing::Child;
namespace fs = std::filesystem;

struct Sample {
  bool ok = false;
  std::string path;
  TaskPowerInfoV2 power{};
  TaskWaitStateInfo wait{};
  RusageInfoV3 rusage{};
};

// One pass: every listed task sampled in the sampler's order, by pid.
std::map<int32_t, Sample> run_pass(emulated::EmulatedHost& h,
                                   std::map<int32_t, port_t>* kept = nullptr) {
  std::map<int32_t, Sample> out;
  port_t* tasks = nullptr;
  uint32_t n = 0;
  EXPECT_EQ(h.processor_set_tasks(LinuxHost::kProcessorSetPriv, &tasks, &n), kSuccess);
  for (uint32_t i = 0; i < n; ++i) {
    int32_t pid = -1;
    if (h.pid_for_task(tasks[i], &pid) != kSuccess) {
      h.port_deallocate(tasks[i]);
      continue;
    }
    Sample s;
    char buf[4096];
    int len = pid == 0 ? 1 : h.proc_pidpath(pid, buf, sizeof buf);
    if (pid != 0 && len > 0) s.path.assign(buf, len);
    uint32_t count = kTaskPowerInfoV2Count;
    bool ok = len > 0 && h.task_info(tasks[i], kTaskPowerInfoV2, &s.power, &count) == kSuccess;
    count = kTaskWaitStateInfoCount;
    ok = ok && h.task_info(tasks[i], kTaskWaitStateInfo, &s.wait, &count) == kSuccess;
    ok = ok && h.proc_pid_rusage(pid, kRusageInfoV3, &s.rusage) == 0;
    s.ok = ok;
    out[pid] = s;
    if (kept != nullptr) {
      (*kept)[pid] = tasks[i];
    } else {
      h.port_deallocate(tasks[i]);
    }
  }
  h.vm_deallocate(tasks, n * sizeof(port_t));
  return out;
}

uint64_t cpu_of(const Sample& s) {
  return s.power.cpu_energy.total_user + s.power.cpu_energy.total_system;
}

TEST(LinuxPass, EveryPassSeesFreshCounters) {
  LinuxHost h;
  Child child([](Child& self) {
    for (;;) {
      if (!self.wait()) _exit(0);
      timespec start;
      clock_gettime(CLOCK_THREAD_CPUTIME_ID, &start);
      tavo::testing::burn_cpu_ns(start.tv_sec * 1000000000LL + start.tv_nsec + 200'000'000);
      for (int i = 0; i < 50; ++i) usleep(100);
      self.signal();
    }
  });
  auto first = run_pass(h);
  ASSERT_TRUE(first[child.pid()].ok);
  child.signal();
  ASSERT_TRUE(child.wait());
  auto second = run_pass(h);
  ASSERT_TRUE(second[child.pid()].ok);
  EXPECT_GE(cpu_of(second[child.pid()]), cpu_of(first[child.pid()]) + 150'000'000);
  EXPECT_GE(second[child.pid()].rusage.ri_user_time + second[child.pid()].rusage.ri_system_time,
            cpu_of(second[child.pid()]));
  EXPECT_GE(second[child.pid()].power.cpu_energy.task_interrupt_wakeups,
            first[child.pid()].power.cpu_energy.task_interrupt_wakeups + 50);
  EXPECT_GE(second[0].power.cpu_energy.total_user + second[0].power.cpu_energy.total_system,
            first[0].power.cpu_energy.total_user + first[0].power.cpu_energy.total_system);
  EXPECT_EQ(first[0].rusage.ri_proc_start_abstime, 0u);

  // The same handle asked again later reads again.
  port_t task = kNullPort;
  ASSERT_EQ(h.task_for_pid(child.pid(), &task), kSuccess);
  int32_t pid = -1;
  ASSERT_EQ(h.pid_for_task(task, &pid), kSuccess);
  TaskPowerInfoV2 before;
  uint32_t count = kTaskPowerInfoV2Count;
  ASSERT_EQ(h.task_info(task, kTaskPowerInfoV2, &before, &count), kSuccess);
  child.signal();
  ASSERT_TRUE(child.wait());
  ASSERT_EQ(h.pid_for_task(task, &pid), kSuccess);
  TaskPowerInfoV2 after;
  ASSERT_EQ(h.task_info(task, kTaskPowerInfoV2, &after, &count), kSuccess);
  EXPECT_GE(after.cpu_energy.total_user + after.cpu_energy.total_system,
            before.cpu_energy.total_user + before.cpu_energy.total_system + 150'000'000);
  h.port_deallocate(task);
}

TEST(LinuxPass, ExecChangesTheNameBetweenPasses) {
  char tmpl[] = "/var/tmp/tavo_pass_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  const std::string second_exe = dir + "/second_program";
  fs::copy_file("/bin/sleep", second_exe);
  fs::permissions(second_exe, fs::perms::owner_all);
  LinuxHost h;
  Child child([&second_exe](Child& self) {
    if (!self.wait()) _exit(0);
    execl(second_exe.c_str(), second_exe.c_str(), "300", static_cast<char*>(nullptr));
    _exit(127);
  });
  auto first = run_pass(h);
  char self_exe[4096];
  ssize_t m = readlink("/proc/self/exe", self_exe, sizeof self_exe);
  ASSERT_GT(m, 0);
  EXPECT_EQ(first[child.pid()].path, std::string(self_exe, m));
  run_pass(h);  // the cached path is served now
  child.signal();
  ASSERT_TRUE(
      tavo::testing::wait_until([&] { return tavo::testing::asleep_in(child.pid(), second_exe); }));
  auto third = run_pass(h);
  EXPECT_EQ(third[child.pid()].path, second_exe);
  fs::remove_all(dir);
}

// Writes a byte to `burnt` once it has burnt 50 ms of CPU.
pid_t spawn_sleeper_at(pid_t pid, int burnt) {
  const pid_t r = tavo::testing::fork_at(pid);
  if (r == 0) {
    tavo::testing::burn_cpu_ns(50'000'000);
    (void)!write(burnt, "x", 1);
    tavo::testing::sleep_forever();
  }
  return r;
}

TEST(LinuxPass, ReusedPidBetweenPassesIsTheNewProcess) {
  if (!tavo::testing::is_root()) GTEST_SKIP() << "placing a pid needs CAP_SYS_ADMIN";
  LinuxHost h;
  Child first([](Child&) { tavo::testing::sleep_forever(); });
  const pid_t pid = first.pid();
  std::map<int32_t, port_t> kept;
  auto pass1 = run_pass(h, &kept);
  ASSERT_TRUE(pass1[pid].ok);
  run_pass(h);  // cached now, with its directory's inode known
  kill(pid, SIGKILL);
  first.reap();
  int burnt[2];
  ASSERT_EQ(pipe2(burnt, O_CLOEXEC), 0);
  pid_t second = spawn_sleeper_at(pid, burnt[1]);
  const int spawn_errno = errno;
  close(burnt[1]);
  ASSERT_EQ(second, pid) << strerror(spawn_errno);
  char c;
  const bool done = read(burnt[0], &c, 1) == 1;  // end of file if it died first
  close(burnt[0]);
  ASSERT_TRUE(done);

  auto pass2 = run_pass(h);
  ASSERT_TRUE(pass2.count(pid)) << "the new process must not be lost";
  ASSERT_TRUE(pass2[pid].ok);
  EXPECT_GT(pass2[pid].rusage.ri_proc_start_abstime, pass1[pid].rusage.ri_proc_start_abstime);
  EXPECT_GE(cpu_of(pass2[pid]), 40'000'000u) << "the new process's own time";
  int32_t got = -1;
  EXPECT_EQ(h.pid_for_task(kept[pid], &got), kGone) << "the old handle stays stale";
  for (auto& [p, t] : kept) h.port_deallocate(t);
  kill(second, SIGKILL);
  waitpid(second, nullptr, 0);
}

TEST(LinuxPass, ProcessEndingAfterTheListingFailsItsQueries) {
  LinuxHost h;
  run_pass(h);
  Child child([](Child&) { tavo::testing::sleep_forever(); });
  Child stays([](Child&) { tavo::testing::sleep_forever(); });
  run_pass(h);
  port_t* tasks = nullptr;
  uint32_t n = 0;
  ASSERT_EQ(h.processor_set_tasks(LinuxHost::kProcessorSetPriv, &tasks, &n), kSuccess);
  kill(child.pid(), SIGKILL);
  child.reap();
  bool stayer_sampled = false;
  for (uint32_t i = 0; i < n; ++i) {
    int32_t pid = -1;
    if (h.pid_for_task(tasks[i], &pid) == kSuccess) {
      EXPECT_NE(pid, child.pid());
      stayer_sampled = stayer_sampled || pid == stays.pid();
    }
    h.port_deallocate(tasks[i]);
  }
  h.vm_deallocate(tasks, n * sizeof(port_t));
  EXPECT_TRUE(stayer_sampled) << "the others are still there";
  RusageInfoV3 ru;
  EXPECT_EQ(h.proc_pid_rusage(child.pid(), kRusageInfoV3, &ru), -1);
  char buf[256];
  EXPECT_LE(h.proc_pidpath(child.pid(), buf, sizeof buf), 0);
}

size_t open_fds() {
  size_t n = 0;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) n += e.is_symlink() || true;
  return n;
}

// Runs `body` in a child process that has `kid_count` sleeping children and a
// limit of `limit` descriptors; the child's exit code (0: the body held).
int with_small_descriptor_limit(int kid_count,
                                const std::function<int(const std::vector<pid_t>&)>& body,
                                rlim_t limit = 128) {
  pid_t pid = fork();
  if (pid == 0) {
    std::vector<pid_t> kids;
    for (int i = 0; i < kid_count; ++i) {
      pid_t k = fork();
      if (k == 0) tavo::testing::sleep_forever();
      kids.push_back(k);
    }
    rlimit lim{limit, limit};
    int code = setrlimit(RLIMIT_NOFILE, &lim) == 0 ? body(kids) : 10;
    for (pid_t k : kids) kill(k, SIGKILL);
    for (pid_t k : kids) waitpid(k, nullptr, 0);
    _exit(code);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST(LinuxPass, DescriptorsStayWithinAQuarterOfTheLimit) {
  // Many processes to list, few descriptors to list them with.
  EXPECT_EQ(with_small_descriptor_limit(150,
                                        [](const std::vector<pid_t>& kids) {
                                          int code = 0;
                                          size_t base = open_fds();
                                          LinuxHost h;
                                          for (int pass = 0; pass < 3 && code == 0; ++pass) {
                                            auto samples = run_pass(h);
                                            size_t found = 0;
                                            for (pid_t k : kids)
                                              found += samples.count(k) && samples[k].ok;
                                            if (found != kids.size()) code = 11;
                                            if (open_fds() > base + 128 / 4 + 4)
                                              code = 12;  // + the taskstats socket and a spare
                                          }
                                          // Starved by the caller: the cache gives its descriptors
                                          // back and the pass still lists everything.
                                          std::vector<int> hog;
                                          for (;;) {
                                            int fd = dup(0);
                                            if (fd < 0) break;
                                            hog.push_back(fd);
                                          }
                                          for (int i = 0; i < 6 && !hog.empty(); ++i) {
                                            close(hog.back());
                                            hog.pop_back();
                                          }
                                          if (code == 0) {
                                            auto samples = run_pass(h);
                                            size_t listed = 0;
                                            for (pid_t k : kids) listed += samples.count(k);
                                            if (listed != kids.size()) code = 13;
                                          }
                                          for (int fd : hog) close(fd);
                                          return code;
                                        }),
            0);
}

// A host over one of the process sources, made inside the child that runs
// at the limit; null when the source is not available here.
struct SourceUnderTest {
  std::unique_ptr<ProcessSource> source;  // outlives the host
  std::unique_ptr<emulated::EmulatedHost> host;
};

struct DescriptorLimitCase {
  const char* source;
  rlim_t limit;
  int population;
  uint64_t flags;
};

SourceUnderTest open_source(const char* which) {
  SourceUnderTest s;
  if (std::strcmp(which, "procfs") == 0) {
    s.host = std::make_unique<LinuxHost>();
    return s;
  }
#if TAVO_HAVE_BPF
  if (bpf_allowed()) {
    auto fast = BpfTaskSource::open(nullptr);
    if (fast) {
      s.host = std::make_unique<emulated::EmulatedHost>(fast.get());
      s.source = std::move(fast);
    }
  }
#endif
  return s;
}

bool source_available(const char* which) {
  if (std::strcmp(which, "procfs") == 0) return true;
  pid_t pid = fork();
  if (pid == 0) _exit(open_source(which).host ? 0 : 1);
  int status = 0;
  return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Populations far beyond what a quarter of the limit caches, on both sources:
// every process listed and every sample read, pass after pass, with no
// descriptor to spare at all.
const DescriptorLimitCase kDescriptorLimitCases[] = {
    {"procfs", 128, 150, TAVO_SAMPLE_ALL},
    {"procfs", 256, 320, TAVO_SAMPLE_ALL},
    {"procfs", 64, 320, TAVO_SAMPLE_NAME | TAVO_SAMPLE_DISK},
    {"bpf", 128, 150, TAVO_SAMPLE_ALL},
    {"bpf", 256, 320, TAVO_SAMPLE_ALL},
    {"bpf", 64, 320, TAVO_SAMPLE_NAME | TAVO_SAMPLE_DISK},
};

TEST(LinuxPass, CallerAtItsDescriptorLimitGetsWholePasses) {
  constexpr int kSpares[] = {0, 1, 2, 6};
  for (const DescriptorLimitCase& c : kDescriptorLimitCases) {
    if (!source_available(c.source)) continue;
    SCOPED_TRACE(std::string(c.source) + ", limit " + std::to_string(c.limit) + ", " +
                 std::to_string(c.population) + " children, flags " + std::to_string(c.flags));
    // Exit code: 10 x (the index of the spare count) + what went wrong.
    EXPECT_EQ(with_small_descriptor_limit(
                  c.population,
                  [&c, &kSpares](const std::vector<pid_t>& kids) {
                    for (size_t at = 0; at < std::size(kSpares); ++at) {
                      // A fresh source each time: the warm pass fills its cache.
                      SourceUnderTest s = open_source(c.source);
                      if (!s.host) return 9;
                      CallScope scope(*s.host, c.flags);
                      run_pass(*s.host);
                      std::vector<int> hog;
                      for (int fd; (fd = dup(0)) >= 0;) hog.push_back(fd);
                      for (int i = 0; i < kSpares[at] && !hog.empty(); ++i) {
                        close(hog.back());
                        hog.pop_back();
                      }
                      int code = 0;
                      for (int pass = 0; pass < 3 && code == 0; ++pass) {
                        auto samples = run_pass(*s.host);
                        for (pid_t k : kids) {
                          if (!samples.count(k))
                            code = 1;  // not listed
                          else if (!samples[k].ok)
                            code = 2;  // not read
                        }
                        if (code == 0 && !samples[0].ok) code = 3;  // no kernel totals
                      }
                      for (int fd : hog) close(fd);
                      if (code != 0) return static_cast<int>(10 * at) + code;
                    }
                    return 0;
                  },
                  c.limit),
              0)
        << "spare counts: 0, 1, 2, 6 by tens";
  }
}

// Taskstats answers only the switch and wait counters: a pass that asks for
// neither sends it nothing.
TEST(LinuxPass, TaskstatsIsAskedOnlyForTheGroupsThatNeedIt) {
  LinuxHost h;
  Child child([](Child&) { tavo::testing::sleep_forever(); });
  auto pass_with = [&h](uint64_t flags) {
    const uint64_t before = h.process_source().taskstats_asked();
    CallScope scope(h, flags);
    run_pass(h);
    return h.process_source().taskstats_asked() - before;
  };
  EXPECT_EQ(pass_with(TAVO_SAMPLE_NAME | TAVO_SAMPLE_DISK | TAVO_SAMPLE_AGE), 0u);
  EXPECT_EQ(pass_with(TAVO_SAMPLE_NAME | TAVO_SAMPLE_DISK), 0u) << "nor once the cache is warm";
  if (tavo::testing::is_root()) {  // taskstats needs CAP_NET_ADMIN for other users
    EXPECT_GT(pass_with(TAVO_SAMPLE_CPU), 0u);
  }
}

// Samples one by one keep a pidfd per process as well: the three descriptors
// of an entry stay within the same budget, mixed with passes.
TEST(LinuxPass, SingleSamplesKeepDescriptorsWithinTheBudget) {
  EXPECT_EQ(with_small_descriptor_limit(
                60,
                [](const std::vector<pid_t>& kids) {
                  int code = 0;
                  // The host's own: the /proc descriptor and the taskstats socket.
                  const size_t limit = open_fds() + 128 / 4 + 2;
                  LinuxHost h;
                  for (int round = 0; round < 3 && code == 0; ++round) {
                    for (pid_t k : kids) {
                      port_t task = kNullPort;
                      if (h.task_for_pid(k, &task) != kSuccess) code = 11;
                      TaskPowerInfoV2 p;
                      uint32_t count = kTaskPowerInfoV2Count;
                      if (code == 0 && h.task_info(task, kTaskPowerInfoV2, &p, &count) != kSuccess)
                        code = 12;
                      h.port_deallocate(task);
                      RusageInfoV3 ru;
                      if (code == 0 && h.proc_pid_rusage(k, kRusageInfoV3, &ru) != 0) code = 13;
                      if (open_fds() > limit) code = 14;
                      if (code != 0) break;
                    }
                    if (code == 0) {
                      auto samples = run_pass(h);
                      for (pid_t k : kids) code = code != 0 || !samples[k].ok ? 15 : 0;
                      if (open_fds() > limit) code = 16;
                    }
                  }
                  return code;
                }),
            0);
}

TEST(LinuxPass, ConcurrentPassesAndSamples) {
  LinuxHost h;
  Child child([](Child&) { tavo::testing::sleep_forever(); });
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        if (t % 2 == 0) {
          auto samples = run_pass(h);
          if (!samples[child.pid()].ok || !samples[getpid()].ok) ++failures;
        } else {
          port_t task = kNullPort;
          if (h.task_for_pid(child.pid(), &task) != kSuccess) {
            ++failures;
            continue;
          }
          int32_t pid = -1;
          TaskPowerInfoV2 p;
          uint32_t count = kTaskPowerInfoV2Count;
          RusageInfoV3 ru;
          if (h.pid_for_task(task, &pid) != kSuccess || pid != child.pid() ||
              h.task_info(task, kTaskPowerInfoV2, &p, &count) != kSuccess ||
              h.proc_pid_rusage(pid, kRusageInfoV3, &ru) != 0)
            ++failures;
          h.port_deallocate(task);
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(h.live_task_handles(), 0u);
}

}  // namespace
}  // namespace tavo::host::linux_backend
