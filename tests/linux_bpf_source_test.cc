// The BPF task-iterator source against the /proc source on the real kernel:
// sampled back to back, they must tell the same of every process.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "host/linux/bpf/bpf_policy.h"
#include "host/linux/proc_parse.h"
#include "host/linux/process/proc_source.h"
#include "support/child_process.h"
#if TAVO_HAVE_BPF
#include "host/linux/process/bpf_task_source.h"
#endif

namespace tavo::host::linux_backend {
namespace {

using tavo::testing::Child;

#if TAVO_HAVE_BPF

// Empty when the file cannot be read: a process may exit while it is read,
// and libstdc++'s filebuf throws on that read's ESRCH.
std::string read_text(const std::string& path) {
  std::string text;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  close(fd);
  return text;
}

StatFields stat_of(pid_t pid) {
  StatFields st;
  parse_stat(read_text("/proc/" + std::to_string(pid) + "/stat"), &st);
  return st;
}

// Polls `done` every millisecond for up to 20 s.
template <typename F>
bool wait_until(F done) {
  for (int i = 0; i < 20000; ++i) {
    if (done()) return true;
    usleep(1000);
  }
  return done();
}

bool stopped(pid_t pid) {
  // Every thread, not only the leader, must have stopped.
  DIR* d = opendir(("/proc/" + std::to_string(pid) + "/task").c_str());
  if (d == nullptr) return false;
  bool all = true;
  int live = 0;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    StatFields st;
    std::string text =
        read_text("/proc/" + std::to_string(pid) + "/task/" + e->d_name + "/stat");
    if (!parse_stat(text, &st)) continue;
    if (st.state == 'Z' || st.state == 'X') continue;
    ++live;
    all = all && (st.state == 'T' || st.state == 't');
  }
  closedir(d);
  return all && live > 0;
}

std::string base_name(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string self_name() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf);
  return n > 0 ? base_name(std::string(buf, static_cast<size_t>(n))) : "";
}

uint64_t tick_ns() { return 1000000000u / static_cast<uint64_t>(sysconf(_SC_CLK_TCK)); }

// A directory tree deeper than any path the kernel will spell (PATH_MAX),
// with a copy of /bin/sleep at the bottom; removed level by level.
class DeepTree {
 public:
  static constexpr const char* kName = "tavo_deep_sleeper";
  DeepTree() {
    char tmpl[] = "/var/tmp/tavo_bpf_deep_XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return;
    top_ = tmpl;
    fds_.push_back(::open(tmpl, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const std::string level(250, 'd');
    for (int i = 0; i < 20; ++i) {
      if (mkdirat(fds_.back(), level.c_str(), 0700) != 0) return;
      fds_.push_back(::openat(fds_.back(), level.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    }
    int in = ::open("/bin/sleep", O_RDONLY | O_CLOEXEC);
    int out = ::openat(fds_.back(), kName, O_WRONLY | O_CREAT | O_CLOEXEC, 0700);
    char buf[65536];
    ssize_t n;
    while (in >= 0 && out >= 0 && (n = ::read(in, buf, sizeof buf)) > 0) {
      if (::write(out, buf, static_cast<size_t>(n)) != n) break;
    }
    if (in >= 0) ::close(in);
    if (out >= 0) ::close(out);
    ok_ = out >= 0;
  }
  ~DeepTree() {
    if (!fds_.empty()) unlinkat(fds_.back(), kName, 0);
    const std::string level(250, 'd');
    for (size_t i = fds_.size(); i-- > 1;) {
      ::close(fds_[i]);
      unlinkat(fds_[i - 1], level.c_str(), AT_REMOVEDIR);
    }
    if (!fds_.empty()) ::close(fds_[0]);
    if (!top_.empty()) rmdir(top_.c_str());
  }
  bool ok() const { return ok_; }
  int bottom() const { return fds_.back(); }

 private:
  std::string top_;
  std::vector<int> fds_;
  bool ok_ = false;
};

// The source itself, whatever TAVO_NO_BPF tells the library's choice.
#define OPEN_BPF_OR_SKIP(var)                                                        \
  unsetenv("TAVO_NO_BPF");                                                           \
  if (!bpf_allowed()) GTEST_SKIP() << "the caller may not load BPF programs";        \
  const char* why_not = nullptr;                                                     \
  std::unique_ptr<BpfTaskSource> var = BpfTaskSource::open(&why_not);                  \
  if (!var) GTEST_SKIP() << "the BPF task iterator is not available: " << why_not

constexpr uint32_t kGroups = kGroupTimes | kGroupIo | kGroupSwitches | kGroupName;

// A listing with each process's executable name, taken right after it.
struct Snapshot {
  ProcessListing listing;
  std::map<int32_t, size_t> index;
  std::map<int32_t, std::string> names;
  kern_return_t result = kIoError;
};

Snapshot snapshot(ProcessSource& s) {
  Snapshot out;
  out.result = s.list(kGroups, /*with_kernel=*/true, &out.listing);
  for (size_t i = 0; i < out.listing.instances.size(); ++i) {
    const ProcessInstance& id = out.listing.instances[i];
    out.index[id.pid] = i;
    char buf[4096];
    int n = s.executable_path(id, buf, sizeof buf);
    out.names[id.pid] = n > 0 ? base_name(std::string(buf, static_cast<size_t>(n))) : "";
  }
  return out;
}

// One process as read by BPF before (a) and after (c) /proc's reading (b):
// counters that only grow must sit between, CPU time within the ticks /proc
// rounds to, and a quiet process must agree exactly.
std::string disagreement(const ProcessInstance& ia, const ProcessCounters& a,
                         const ProcessInstance& ib, const ProcessCounters& b,
                         const ProcessInstance& ic, const ProcessCounters& c, bool quiet) {
  const uint64_t tick = tick_ns();
  // /proc may leave the pidfs inode out of a listing; the BPF source never does.
  if (!same_process(ia, ib) || !(ia == ic)) return "instance";
  struct Field {
    const char* name;
    uint64_t a, b, c;
  };
  const Field grow[] = {
      {"major_faults", a.major_faults, b.major_faults, c.major_faults},
      {"read_bytes", a.read_bytes, b.read_bytes, c.read_bytes},
      {"write_bytes", a.write_bytes, b.write_bytes, c.write_bytes},
      {"voluntary_switches", a.voluntary_switches, b.voluntary_switches, c.voluntary_switches},
      {"run_queue_wait_ns", a.run_queue_wait_ns, b.run_queue_wait_ns, c.run_queue_wait_ns},
      {"gpu_ns", a.gpu_ns, b.gpu_ns, c.gpu_ns},
  };
  for (const Field& f : grow) {
    if (f.a > f.b || f.b > f.c) return f.name;
    if (quiet && f.a != f.c) return std::string(f.name) + " moved in a quiet process";
  }
  // Start times: /proc's is whole ticks, truncated.
  if (b.start_ns > a.start_ns || a.start_ns - b.start_ns >= tick || a.start_ns != c.start_ns)
    return "start_ns";
  // /proc rounds user and system down to ticks each.
  const uint64_t total_a = a.user_ns + a.system_ns;
  const uint64_t total_b = b.user_ns + b.system_ns;
  const uint64_t total_c = c.user_ns + c.system_ns;
  if (total_b + 2 * tick <= total_a || total_b > total_c) return "user_ns + system_ns";
  if (quiet && (a.user_ns / tick * tick != b.user_ns || a.system_ns / tick * tick != b.system_ns ||
                a.user_ns != c.user_ns || a.system_ns != c.system_ns))
    return "user_ns or system_ns of a quiet process";
  if (b.performance_ns != 0 && (a.performance_ns == 0 || c.performance_ns == 0))
    return "performance_ns";
  return "";
}

// The same, with single reads: for a process that moved between the
// listings (a thread ended, its taskstats switches going with it).
std::string disagreement_alone(BpfTaskSource& bpf, LinuxProcSource& proc, int32_t pid,
                               bool quiet) {
  std::string last = "no read";
  for (int attempt = 0; attempt < 5; ++attempt) {
    ProcessInstance ia, ib, ic;
    ProcessCounters a, b, c;
    if (bpf.read(pid, nullptr, kGroups, &ia, &a) != kSuccess ||
        proc.read(pid, nullptr, kGroups, &ib, &b) != kSuccess ||
        bpf.read(pid, nullptr, kGroups, &ic, &c) != kSuccess)
      return "";  // it has gone: nothing left to compare
    last = disagreement(ia, a, ib, b, ic, c, quiet);
    if (last.empty()) return last;
  }
  return last;
}

// A child that burned CPU and wrote to disk in threads that have exited,
// then stopped itself.
struct Burner {
  static constexpr long long kThreadNs = 30000000;
  Child child{[](Child&) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);  // a stopped child must not outlive a failed test
    char tmpl[] = "/var/tmp/tavo_bpf_burn_XXXXXX";
    int fd = mkstemp(tmpl);
    if (fd < 0) _exit(1);
    unlink(tmpl);
    std::vector<std::thread> threads;
    for (int i = 0; i < 3; ++i) {
      threads.emplace_back([fd] {
        tavo::testing::burn_cpu_ns(kThreadNs);
        std::vector<char> block(65536, 'w');
        if (::write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size()))
          _exit(2);
        fsync(fd);
        for (int j = 0; j < 5; ++j) usleep(1000);
      });
    }
    for (auto& t : threads) t.join();
    raise(SIGSTOP);
    tavo::testing::sleep_forever();
  }};
};

// A child whose leader has exited while a thread lives on, stopped.
struct ZombieLeader {
  Child child{[](Child& self) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    std::thread([&self] {
      const pid_t tgid = getpid();
      while (stat_of(tgid).state != 'Z') usleep(1000);
      self.signal();
      raise(SIGSTOP);
      tavo::testing::sleep_forever();
    }).detach();
    syscall(SYS_exit, 0);
  }};
};

// A copy of sleep run from a path too long to spell, stopped.
struct DeepSleeper {
  explicit DeepSleeper(const DeepTree& tree) {
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) std::abort();
    pid = fork();
    if (pid == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      char arg0[] = "tavo_deep_sleeper";
      char arg1[] = "300";
      char* argv[] = {arg0, arg1, nullptr};
      syscall(SYS_execveat, tree.bottom(), DeepTree::kName, argv, environ, 0);
      _exit(127);
    }
    ::close(ready[1]);
    char c;
    (void)!::read(ready[0], &c, 1);  // end of file once exec closed it
    ::close(ready[0]);
    kill(pid, SIGSTOP);
  }
  ~DeepSleeper() {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  pid_t pid = -1;
};

TEST(BpfTaskSource, AgreesWithProcForEveryProcess) {
  OPEN_BPF_OR_SKIP(bpf);
  LinuxProcSource proc("/proc");
  DeepTree tree;
  ASSERT_TRUE(tree.ok());
  Burner burner;
  ZombieLeader zombie_leader;
  ASSERT_TRUE(zombie_leader.child.wait());
  DeepSleeper deep(tree);
  const pid_t quiet[] = {burner.child.pid(), zombie_leader.child.pid(), deep.pid};
  for (pid_t p : quiet) ASSERT_TRUE(wait_until([p] { return stopped(p); })) << p;

  const Snapshot a = snapshot(*bpf);
  const Snapshot b = snapshot(proc);
  const Snapshot c = snapshot(*bpf);
  ASSERT_EQ(a.result, kSuccess);
  ASSERT_EQ(b.result, kSuccess);
  ASSERT_EQ(c.result, kSuccess);

  size_t compared = 0;
  for (size_t i = 0; i < b.listing.instances.size(); ++i) {
    if (b.listing.results[i] != kSuccess) continue;
    const ProcessInstance& id = b.listing.instances[i];
    const bool is_quiet = std::find(std::begin(quiet), std::end(quiet), id.pid) != std::end(quiet);
    SCOPED_TRACE("pid " + std::to_string(id.pid));
    auto ia = a.index.find(id.pid);
    auto ic = c.index.find(id.pid);
    if (ic == c.index.end()) {
      // Listed by /proc: then only its end may keep it from the later BPF listing.
      ProcessInstance found;
      ProcessCounters counters;
      EXPECT_NE(bpf->read(id.pid, &id, kGroups, &found, &counters), kSuccess)
          << "listed by /proc, alive, and missing from the BPF listing after";
      ASSERT_FALSE(is_quiet);
      continue;
    }
    if (ia == a.index.end()) {
      ASSERT_FALSE(is_quiet);
      continue;  // started after the first BPF listing
    }
    ++compared;
    std::string why = disagreement(
        a.listing.instances[ia->second], a.listing.counters[ia->second], id, b.listing.counters[i],
        c.listing.instances[ic->second], c.listing.counters[ic->second], is_quiet);
    if (!why.empty() && !is_quiet) why = disagreement_alone(*bpf, proc, id.pid, false);
    EXPECT_EQ(why, "");
    // Names: an exec between the listings changes them, nothing else may.
    if (a.names.at(id.pid) == c.names.at(id.pid)) {
      // A process of another test that reads no link in the /proc listing's
      // moment (it was exiting, or its pid was being placed) is no fault of
      // either source; the quiet ones always have theirs.
      if (is_quiet || !b.names.at(id.pid).empty()) {
        EXPECT_EQ(a.names.at(id.pid), b.names.at(id.pid));
      }
    } else {
      ASSERT_FALSE(is_quiet);
    }
  }
  EXPECT_GT(compared, 3u);

  // What the quiet ones did shows, the exited threads' part included.
  const ProcessCounters& burned = a.listing.counters[a.index.at(burner.child.pid())];
  EXPECT_GE(burned.user_ns + burned.system_ns, 3 * Burner::kThreadNs);
  EXPECT_GE(burned.write_bytes, 3u * 65536u);
  EXPECT_EQ(a.names.at(burner.child.pid()), self_name());
  EXPECT_EQ(a.names.at(zombie_leader.child.pid()), self_name()) << "named through a live thread";
  EXPECT_EQ(a.names.at(deep.pid), DeepTree::kName) << "no path is too long";
  EXPECT_EQ(b.names.at(deep.pid), DeepTree::kName);

  // Kernel threads (never listed, summed, read alone: the conformance suite's)
  // read alike by both; the totals never below an earlier listing's.
  EXPECT_EQ(disagreement_alone(*bpf, proc, 2, false), "") << "a kernel thread read alone";
  ProcessCounters totals;
  ASSERT_EQ(bpf->kernel_totals(kAllGroups, &totals), kSuccess);
  EXPECT_GE(totals.user_ns + totals.system_ns, a.listing.kernel.user_ns + a.listing.kernel.system_ns);
}

TEST(BpfTaskSource, SingleReadsMatchProc) {
  OPEN_BPF_OR_SKIP(bpf);
  LinuxProcSource proc("/proc");
  Burner burner;
  ASSERT_TRUE(wait_until([&] { return stopped(burner.child.pid()); }));
  EXPECT_EQ(disagreement_alone(*bpf, proc, burner.child.pid(), true), "");

  ProcessInstance self;
  ProcessCounters counters;
  ASSERT_EQ(bpf->read(getpid(), nullptr, kAllGroups, &self, &counters), kSuccess);
  ProcessInstance by_proc;
  ASSERT_EQ(proc.read(getpid(), nullptr, kGroupTimes, &by_proc, &counters), kSuccess);
  EXPECT_EQ(self, by_proc) << "one identity whichever source names it";

  // What is no process (pid 0, a thread, a reaped pid, another instance)
  // is the contract's, checked of every source in
  // process_source_conformance_test.cc.
}

TEST(BpfTaskSource, ExecShowsAtOnce) {
  OPEN_BPF_OR_SKIP(bpf);
  char tmpl[] = "/var/tmp/tavo_bpf_exec_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  const std::string path = dir + "/tavo_after_exec";
  {
    std::ifstream in("/bin/sleep", std::ios::binary);
    std::ofstream out(path, std::ios::binary);
    out << in.rdbuf();
  }
  ASSERT_EQ(chmod(path.c_str(), 0700), 0);
  int ready[2];
  ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
  Child child([&](Child& self) {
    ::close(ready[0]);
    self.wait();
    execl(path.c_str(), path.c_str(), "300", static_cast<char*>(nullptr));
    _exit(127);
  });
  ::close(ready[1]);
  LinuxProcSource proc("/proc");
  auto name_of = [](ProcessSource& s, pid_t pid, ProcessInstance* id) {
    ProcessCounters c;
    if (s.read(pid, nullptr, kGroupName, id, &c) != kSuccess) return std::string("?");
    char buf[4096];
    int n = s.executable_path(*id, buf, sizeof buf);
    return n > 0 ? base_name(std::string(buf, static_cast<size_t>(n))) : std::string();
  };
  ProcessInstance before, after, by_proc;
  EXPECT_EQ(name_of(*bpf, child.pid(), &before), self_name());
  child.signal();
  char c;
  (void)!::read(ready[0], &c, 1);  // end of file once exec has closed it
  ::close(ready[0]);
  EXPECT_EQ(name_of(*bpf, child.pid(), &after), "tavo_after_exec") << "the first read after exec";
  EXPECT_EQ(before, after) << "an exec keeps the process instance";
  EXPECT_EQ(name_of(proc, child.pid(), &by_proc), "tavo_after_exec");
  EXPECT_EQ(after, by_proc);
  unlink(path.c_str());
  rmdir(dir.c_str());
}

TEST(BpfTaskSource, ConcurrentListingsAndReads) {
  OPEN_BPF_OR_SKIP(bpf);
  std::atomic<bool> failed{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      ProcessListing listing;
      for (int i = 0; i < 20; ++i) {
        if (t % 2 == 0) {
          if (bpf->list(kAllGroups, true, &listing) != kSuccess || listing.instances.empty())
            failed = true;
        } else {
          ProcessInstance id;
          ProcessCounters c;
          if (bpf->read(getpid(), nullptr, kAllGroups, &id, &c) != kSuccess) failed = true;
          char buf[4096];
          if (bpf->executable_path(id, buf, sizeof buf) <= 0) failed = true;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(failed.load());
}

#endif  // TAVO_HAVE_BPF

// The scheduler's exact runtime of a process none of whose threads has
// exited: the first field of each thread's schedstat (a sanitizer's runtime
// may have started one of its own beside the main thread).
uint64_t runtime_of(pid_t pid) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  uint64_t sum = 0;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return 0;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    sum += std::strtoull(read_text(dir + "/" + e->d_name + "/schedstat").c_str(), nullptr, 10);
  }
  closedir(d);
  return sum;
}

// A process that alternates user and system load, 0.3 s each, sampled through
// `source` every 30 ms and never through /proc/<pid>/stat (whose read would
// move the kernel's scaling state): each half only grows, and the two add up
// to the runtime, exactly or, where `tick_slack` (/proc's whole ticks), within
// two ticks below it.
void alternate_and_check(ProcessSource& source, bool tick_slack) {
  constexpr long long kPhaseNs = 300'000'000;
  constexpr int kPhases = 6;
  Child load([](Child& self) {
    int zero = open("/dev/zero", O_RDONLY | O_CLOEXEC);
    static char buf[1 << 16];
    timespec t;
    for (int phase = 1; phase <= kPhases; ++phase) {
      const long long until = phase * kPhaseNs;
      for (;;) {
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
        if (t.tv_sec * 1000000000LL + t.tv_nsec >= until) break;
        if (phase % 2 == 1) {
          tavo::testing::burn_cpu_ns(
              std::min(until, t.tv_sec * 1000000000LL + t.tv_nsec + 1'000'000));
        } else {
          for (int i = 0; i < 16; ++i)
            (void)!read(zero, buf, sizeof buf);  // clearing pages: system time
        }
      }
    }
    self.signal();
    tavo::testing::sleep_forever();
  });
  const uint64_t slack =
      tick_slack ? 2 * 1'000'000'000ull / static_cast<uint64_t>(sysconf(_SC_CLK_TCK)) : 0;
  uint64_t last_user = 0, last_system = 0;
  int passes = 0, user_down = 0, system_down = 0, sum_off = 0;
  bool done = false;
  while (!done) {
    pollfd p{load.in_fd(), POLLIN, 0};
    done = poll(&p, 1, 30) == 1;
    const uint64_t before = runtime_of(load.pid());
    ProcessListing listing;
    ASSERT_EQ(source.list(kGroupTimes, false, &listing), kSuccess);
    const uint64_t after = runtime_of(load.pid());
    auto at = std::find_if(listing.instances.begin(), listing.instances.end(),
                           [&](const ProcessInstance& i) { return i.pid == load.pid(); });
    ASSERT_NE(at, listing.instances.end());
    const ProcessCounters& c =
        listing.counters[static_cast<size_t>(at - listing.instances.begin())];
    ++passes;
    if (c.user_ns < last_user) {
      ++user_down;
      ADD_FAILURE() << "user " << last_user << " -> " << c.user_ns << " at pass " << passes;
    }
    if (c.system_ns < last_system) {
      ++system_down;
      ADD_FAILURE() << "system " << last_system << " -> " << c.system_ns << " at pass " << passes;
    }
    if (c.user_ns + c.system_ns + slack < before || c.user_ns + c.system_ns > after) {
      ++sum_off;
      ADD_FAILURE() << "user + system " << c.user_ns + c.system_ns << " outside the runtime ["
                    << before << ", " << after << "]";
    }
    last_user = std::max(last_user, c.user_ns);
    last_system = std::max(last_system, c.system_ns);
    if (user_down + system_down + sum_off > 5) break;
  }
  EXPECT_GT(last_user, 0u);
  EXPECT_GT(last_system, 0u);
  // Once quiet, /proc read now splits the same runtime: a source that came
  // through clamps of its own still splits it as /proc does, within a few ticks.
  const StatFields st = stat_of(load.pid());
  ProcessInstance found;
  ProcessCounters quiet;
  ASSERT_EQ(source.read(load.pid(), nullptr, kGroupTimes, &found, &quiet), kSuccess);
  const double tick = 1e9 / static_cast<double>(sysconf(_SC_CLK_TCK));
  EXPECT_NEAR(static_cast<double>(quiet.user_ns), static_cast<double>(st.utime) * tick, 3 * tick);
  EXPECT_NEAR(static_cast<double>(quiet.system_ns), static_cast<double>(st.stime) * tick, 3 * tick);
  std::printf("%d passes: user down %d, system down %d, sum off %d\n", passes, user_down,
              system_down, sum_off);
}

TEST(BpfTaskSource, UserAndSystemNeverGoDownUnderAlternatingLoad) {
  OPEN_BPF_OR_SKIP(bpf);
  alternate_and_check(*bpf, false);
}

// The same of the /proc source, whose times are /proc's own ticks.
TEST(LinuxProcSource, UserAndSystemNeverGoDownUnderAlternatingLoad) {
  LinuxProcSource proc("/proc");
  alternate_and_check(proc, true);
}

TEST(BpfPolicy, SwitchAndRights) {
  if (!tavo::testing::is_root()) GTEST_SKIP() << "needs root to compare with and without rights";
  unsetenv("TAVO_NO_BPF");
  const bool with_rights = bpf_allowed();
  setenv("TAVO_NO_BPF", "1", 1);
  EXPECT_FALSE(bpf_allowed()) << "TAVO_NO_BPF=1 keeps /proc";
  setenv("TAVO_NO_BPF", "0", 1);
  EXPECT_EQ(bpf_allowed(), with_rights) << "only \"1\" switches it off";
  unsetenv("TAVO_NO_BPF");
  // Root that has become nobody has no capability left.
  pid_t pid = fork();
  if (pid == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(10);
    _exit(bpf_allowed() ? 11 : 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace tavo::host::linux_backend
