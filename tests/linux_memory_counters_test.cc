// The memory group of both process sources against /proc and each other, on
// every process of the machine and on a child whose figures are known.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "host/linux/bpf/bpf_policy.h"
#include "host/linux/process/bpf_task_source.h"
#include "host/linux/process/proc_source.h"
#include "host/linux/process/task_records.h"
#include "support/child_process.h"

namespace tavo::host::linux_backend {
namespace {

constexpr uint32_t kGroups = kGroupTimes | kGroupSwitches | kGroupMemory;

// The kernel's mm counters fold per-CPU deltas in batches of
// max(32, 2 * CPUs) pages: a reader of the approximate total can be that far
// off per CPU, per counter.
uint64_t slack_bytes() {
  const long cpus = sysconf(_SC_NPROCESSORS_CONF);
  const uint64_t batch = std::max<uint64_t>(32, 2 * static_cast<uint64_t>(cpus));
  return static_cast<uint64_t>(cpus) * batch * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
}

// What /proc says of a process, read directly.
struct ProcView {
  bool ok = false;
  uint64_t rss_anon = 0, rss_file = 0, rss_shmem = 0, swap = 0, threads = 0, fds = 0;
  uint64_t vsize = 0, minflt = 0;
};

uint64_t kb_line(const std::string& status, const std::string& key) {
  size_t at = status.find("\n" + key + ":");
  if (at == std::string::npos) return 0;
  return std::strtoull(status.c_str() + at + key.size() + 2, nullptr, 10) * 1024;
}

// A /proc file whole, or empty: a process may end while it is read (a
// stream would throw on the read's ESRCH).
std::string read_file(const std::string& path) {
  std::string out;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[4096];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  close(fd);
  return out;
}

ProcView read_proc(int32_t pid) {
  ProcView v;
  const std::string dir = "/proc/" + std::to_string(pid);
  const std::string status = "\n" + read_file(dir + "/status");
  if (status.size() < 2) return v;
  v.rss_anon = kb_line(status, "RssAnon");
  v.rss_file = kb_line(status, "RssFile");
  v.rss_shmem = kb_line(status, "RssShmem");
  v.swap = kb_line(status, "VmSwap");
  size_t at = status.find("\nThreads:");
  if (at == std::string::npos) return v;
  v.threads = std::strtoull(status.c_str() + at + 9, nullptr, 10);
  const std::string stat = read_file(dir + "/stat");
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return v;
  std::istringstream fields(stat.substr(close + 2));
  std::vector<std::string> f;
  for (std::string t; fields >> t;) f.push_back(t);
  if (f.size() < 21) return v;
  v.minflt = std::strtoull(f[7].c_str(), nullptr, 10);
  v.vsize = std::strtoull(f[20].c_str(), nullptr, 10);
  DIR* d = opendir((dir + "/fd").c_str());
  if (d == nullptr) return v;
  while (dirent* e = readdir(d))
    if (e->d_name[0] != '.') ++v.fds;
  closedir(d);
  v.ok = true;
  return v;
}

bool same_view(const ProcView& a, const ProcView& b) {
  return a.ok && b.ok && a.threads == b.threads && a.fds == b.fds && a.vsize == b.vsize &&
         a.rss_anon == b.rss_anon && a.rss_file == b.rss_file && a.rss_shmem == b.rss_shmem;
}

uint64_t distance(uint64_t a, uint64_t b) { return a > b ? a - b : b - a; }

// One source's listing by pid.
std::map<int32_t, ProcessCounters> listed(ProcessSource& source) {
  ProcessListing l;
  std::map<int32_t, ProcessCounters> out;
  if (source.list(kGroups, false, &l) != kSuccess) return out;
  for (size_t i = 0; i < l.instances.size(); ++i)
    if (l.results[i] == kSuccess) out[l.instances[i].pid] = l.counters[i];
  return out;
}

// Where a process's figures differ from what the source said.
std::string disagreement(const ProcessCounters& c, const ProcView& before, const ProcView& v,
                         uint64_t slack) {
  std::string why;
  auto check = [&](bool ok, const char* what) {
    if (!ok) why += std::string(why.empty() ? "" : ", ") + what;
  };
  check(c.threads == v.threads, "threads");
  check(c.open_fds == v.fds, "fds");
  check(c.virtual_bytes == v.vsize, "virtual");
  check(distance(c.resident_anon_bytes, v.rss_anon) <= slack, "anon");
  check(distance(c.resident_file_bytes, v.rss_file) <= slack, "file");
  check(distance(c.resident_shared_bytes, v.rss_shmem) <= slack, "shmem");
  check(distance(c.swap_bytes, v.swap) <= slack, "swap");
  check(c.minor_faults >= before.minflt && c.minor_faults <= v.minflt, "minor faults");
  check(c.state != 0, "state");
  return why;
}

// /proc before and after, the source between: where /proc held still, the
// source must agree with it (within the kernel's slack for resident memory),
// and its minor faults must lie between the two. A process can change and
// change back between the two looks (a descriptor opened and closed): one
// that disagrees is looked at again, and only one that disagrees every time
// is a fault.
constexpr size_t kSleepers = 8;

// Children that sleep, each once it has said it is up: processes that hold
// still whatever else the machine runs. Fewer than kSleepers when one did
// not come up.
std::vector<std::unique_ptr<tavo::testing::Child>> start_sleepers() {
  std::vector<std::unique_ptr<tavo::testing::Child>> sleepers;
  for (size_t i = 0; i < kSleepers; ++i) {
    auto child = std::make_unique<tavo::testing::Child>([](tavo::testing::Child& self) {
      self.signal();
      tavo::testing::sleep_forever();
    });
    if (!child->wait()) break;
    sleepers.push_back(std::move(child));
  }
  return sleepers;
}

void compare_with_proc(ProcessSource& source, const char* name) {
  SCOPED_TRACE(name);
  const auto sleepers = start_sleepers();
  ASSERT_EQ(sleepers.size(), kSleepers);
  constexpr int kRounds = 6;
  const uint64_t slack = slack_bytes();
  std::map<int32_t, std::string> disagreeing;  // pid: what differed the last time
  size_t compared = 0, listed_count = 0;
  for (int round = 0; round < kRounds; ++round) {
    std::map<int32_t, ProcView> before;
    if (round == 0) {
      DIR* d = opendir("/proc");
      ASSERT_NE(d, nullptr);
      while (dirent* e = readdir(d)) {
        int32_t pid = static_cast<int32_t>(std::atoi(e->d_name));
        if (pid > 0) before[pid] = read_proc(pid);
      }
      closedir(d);
    } else {
      if (disagreeing.empty()) break;
      for (const auto& [pid, why] : disagreeing) before[pid] = read_proc(pid);
    }
    auto got = listed(source);
    ASSERT_GT(got.size(), 10u);
    if (round == 0) listed_count = got.size();
    std::map<int32_t, std::string> still;
    for (const auto& [pid, view] : before) {
      auto it = got.find(pid);
      // This process opens files to look: its own count moves as it does.
      if (it == got.end() || pid == getpid()) continue;
      ProcView after = read_proc(pid);
      if (!same_view(view, after)) continue;  // it changed while we looked
      if (round == 0) ++compared;
      std::string why = disagreement(it->second, view, after, slack);
      if (!why.empty()) still[pid] = why;
    }
    disagreeing = std::move(still);
  }
  for (const auto& [pid, why] : disagreeing)
    ADD_FAILURE() << "pid " << pid << " disagrees with /proc in " << kRounds << " looks: " << why;
  // How many hold still depends on the machine's load: the test's own
  // sleepers always do.
  EXPECT_GE(compared, kSleepers) << "of " << listed_count;
}

// A child with a known footprint: 64 MiB of touched anonymous memory, 40
// more descriptors, 4 more threads; then asleep.
class Footprint {
 public:
  static constexpr size_t kAnon = 64u << 20;
  static constexpr int kFds = 40;
  static constexpr int kThreads = 4;

  Footprint() {
    int ready[2];
    if (pipe(ready) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(ready[0]);
      auto* p = static_cast<char*>(
          mmap(nullptr, kAnon, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
      for (size_t i = 0; i < kAnon; i += 4096) p[i] = 1;
      for (int i = 0; i < kFds; ++i) open("/dev/null", O_RDONLY);
      for (int i = 0; i < kThreads; ++i) {
        pthread_t t;
        pthread_create(
            &t, nullptr,
            [](void*) -> void* {
              testing::sleep_forever();
              return nullptr;
            },
            nullptr);
      }
      char c = 1;
      (void)!write(ready[1], &c, 1);
      testing::sleep_forever();
    }
    close(ready[1]);
    char c;
    ok_ = pid_ > 0 && read(ready[0], &c, 1) == 1;
    close(ready[0]);
  }
  ~Footprint() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  bool ok() const { return ok_; }
  int32_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  bool ok_ = false;
};

void check_footprint(ProcessSource& source, const char* name) {
  SCOPED_TRACE(name);
  Footprint child;
  ASSERT_TRUE(child.ok());
  // Its leader may still be on its way to sleep after saying it is ready.
  auto state_of = [&] {
    const std::string stat = read_file("/proc/" + std::to_string(child.pid()) + "/stat");
    size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() ? stat[close + 2] : '?';
  };
  ASSERT_TRUE(testing::wait_until([&] { return state_of() == 'S'; }));
  // A sanitizer's runtime in the child can open and close descriptors of its
  // own: compare with /proc where it held still around the read.
  ProcView v;
  ProcessInstance found;
  ProcessCounters c;
  bool still = false;
  for (int i = 0; i < 50 && !still; ++i) {
    v = read_proc(child.pid());
    ASSERT_EQ(source.read(child.pid(), nullptr, kGroups | kGroupPss, &found, &c), kSuccess);
    still = same_view(v, read_proc(child.pid()));
    if (!still) usleep(20'000);
  }
  ASSERT_TRUE(still) << "the child's descriptors never held still";
  // A sanitizer's runtime may add threads of its own.
  EXPECT_EQ(c.threads, v.threads);
  EXPECT_GE(c.threads, 1u + Footprint::kThreads);
  EXPECT_EQ(c.open_fds, v.fds);
  EXPECT_GE(c.open_fds, static_cast<uint64_t>(Footprint::kFds) + 3);
  EXPECT_GE(c.resident_anon_bytes + slack_bytes(), Footprint::kAnon);
  EXPECT_GE(c.virtual_bytes, Footprint::kAnon);
  EXPECT_GE(c.minor_faults, Footprint::kAnon / 4096 / 2) << "one fault per page touched, or so";
  EXPECT_EQ(c.state, static_cast<uint64_t>('S'));
  // Its anonymous pages are its own: they count whole in both sizes.
  EXPECT_GE(c.unique_bytes, Footprint::kAnon);
  EXPECT_GE(c.proportional_bytes, c.unique_bytes);
  ProcessCounters without;
  ASSERT_EQ(source.read(child.pid(), nullptr, kGroupTimes | kGroupMemory, &found, &without),
            kSuccess);
  EXPECT_EQ(without.proportional_bytes, 0u) << "page tables are walked on request only";
}

std::unique_ptr<BpfTaskSource> open_bpf() {
  unsetenv("TAVO_NO_BPF");
  if (!bpf_allowed()) return nullptr;
  return BpfTaskSource::open(nullptr);
}

TEST(MemoryCounters, ProcSourceAgreesWithProcOnEveryProcess) {
  if (!testing::is_root()) GTEST_SKIP() << "needs root to read every process";
  LinuxProcSource source("/proc");
  compare_with_proc(source, "procfs");
  check_footprint(source, "procfs");
}

TEST(MemoryCounters, BpfSourceAgreesWithProcOnEveryProcess) {
  auto bpf = open_bpf();
  if (!bpf) GTEST_SKIP() << "the BPF task iterator is not available";
  compare_with_proc(*bpf, "bpf");
  check_footprint(*bpf, "bpf");
}

// Involuntary switches are whole-process in both (taskstats' sums, and the
// iterator's of the same counters), which /proc's status is not: they are
// compared between the sources, bracketed by two /proc-source listings.
TEST(MemoryCounters, SourcesAgreeOnInvoluntarySwitches) {
  if (!testing::is_root()) GTEST_SKIP() << "needs root for taskstats";
  auto bpf = open_bpf();
  if (!bpf) GTEST_SKIP() << "the BPF task iterator is not available";
  LinuxProcSource proc("/proc");
  // The test's own sleepers live throughout, whatever else the machine runs.
  const auto sleepers = start_sleepers();
  ASSERT_EQ(sleepers.size(), kSleepers);
  auto a = listed(proc);
  auto b = listed(*bpf);
  auto c = listed(proc);
  size_t compared = 0;
  for (const auto& [pid, mid] : b) {
    auto x = a.find(pid), y = c.find(pid);
    if (x == a.end() || y == c.end() ||
        x->second.start_ns / 10000000 != y->second.start_ns / 10000000)
      continue;
    // A process that ends between the listings has its threads' counts taken
    // away from the live sum before taskstats has them: not comparable.
    auto ended = [](const ProcessCounters& k) { return k.state == 'Z' || k.state == 'X'; };
    if (ended(x->second) || ended(mid) || ended(y->second)) continue;
    SCOPED_TRACE("pid " + std::to_string(pid));
    EXPECT_GE(mid.involuntary_switches, x->second.involuntary_switches);
    EXPECT_LE(mid.involuntary_switches, y->second.involuntary_switches);
    ++compared;
  }
  EXPECT_GE(compared, kSleepers);
}

TEST(MemoryCounters, StateLettersAsProcNamesThem) {
  struct Case {
    uint32_t state, exit_state;
    char letter;
  } cases[] = {{0, 0, 'R'},     {1, 0, 'S'},      {2, 0, 'D'},    {4, 0, 'T'},
               {8, 0, 't'},     {0, 0x10, 'X'},   {0, 0x20, 'Z'}, {0x40, 0, 'P'},
               {0x402, 0, 'I'}, {0x1000, 0, 'D'}, {0x101, 0, 'S'}};  // 0x100: a wakekill bit
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state);
    EXPECT_EQ(task_state_letter(c.state, c.exit_state), c.letter);
  }
}

}  // namespace
}  // namespace tavo::host::linux_backend
