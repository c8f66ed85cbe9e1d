// What the memory group adds to a pass, on each process source, side by side
// in one run: the same machine's processes listed with and without it,
// interleaved so that load changes hit both alike. A fixed crowd of sleeping
// children (a few descriptors each, some with a larger table or threads)
// keeps the count of processes from following the machine's. Then the proportional set
// size's cost per process through the source beside reading smaps_rollup
// directly. Prints figures; fails nothing.
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "host/linux/bpf/bpf_policy.h"
#include "host/linux/process/bpf_task_source.h"
#include "host/linux/process/proc_source.h"

using namespace tavo::host;
using namespace tavo::host::linux_backend;

namespace {

constexpr uint32_t kBase = kGroupTimes | kGroupIo | kGroupSwitches | kGroupName;
constexpr int kRounds = 15;

constexpr int kChildren = 400;

// Children that sleep until killed: every tenth holds 100 descriptors (a
// table past its first word), every twentieth two more threads.
std::vector<pid_t> start_crowd() {
  std::vector<pid_t> pids;
  for (int i = 0; i < kChildren; ++i) {
    pid_t pid = fork();
    if (pid == 0) {
      const int fds = i % 10 == 0 ? 100 : 5;
      for (int k = 0; k < fds; ++k) open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (i % 20 == 0) {
        for (int k = 0; k < 2; ++k) {
          pthread_t t;
          pthread_create(&t, nullptr, [](void*) -> void* {
            for (;;) pause();
          }, nullptr);
        }
      }
      for (;;) pause();
    }
    if (pid > 0) pids.push_back(pid);
  }
  return pids;
}

void stop_crowd(const std::vector<pid_t>& pids) {
  for (pid_t p : pids) kill(p, SIGKILL);
  for (pid_t p : pids) waitpid(p, nullptr, 0);
}

double now_s() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void compare(ProcessSource& s, const char* name, double goal) {
  ProcessListing l;
  s.list(kBase, true, &l);  // warm caches and descriptors
  s.list(kBase | kGroupMemory, true, &l);
  std::vector<double> without, with;
  size_t n = 0;
  for (int i = 0; i < kRounds; ++i) {
    double t0 = now_s();
    s.list(kBase, true, &l);
    double t1 = now_s();
    s.list(kBase | kGroupMemory, true, &l);
    double t2 = now_s();
    without.push_back(t1 - t0);
    with.push_back(t2 - t1);
    n = l.instances.size();
  }
  const double a = median(without), b = median(with);
  std::printf("%-18s %6zu processes  without %8.2f ms (%5.2f us/proc)  with memory %8.2f ms "
              "(%5.2f us/proc)  +%5.1f %% (goal <= %.0f %%)\n",
              name, n, a * 1e3, a * 1e6 / static_cast<double>(n), b * 1e3,
              b * 1e6 / static_cast<double>(n), (b / a - 1) * 100, goal);
}

void pss_cost(ProcessSource& s, const char* name) {
  std::vector<int32_t> pids;
  DIR* d = opendir("/proc");
  while (dirent* e = readdir(d))
    if (int p = std::atoi(e->d_name); p > 0) pids.push_back(p);
  closedir(d);
  ProcessInstance id;
  ProcessCounters c;
  std::vector<double> direct, through, plain;
  for (int32_t pid : pids) {
    char path[64], buf[4096];
    std::snprintf(path, sizeof path, "/proc/%d/smaps_rollup", pid);
    double t0 = now_s();
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    ssize_t r = read(fd, buf, sizeof buf);
    close(fd);
    double t1 = now_s();
    if (r <= 0) continue;  // kernel threads map nothing
    if (s.read(pid, nullptr, kBase | kGroupMemory, &id, &c) != kSuccess) continue;
    double t2 = now_s();
    if (s.read(pid, nullptr, kBase | kGroupMemory | kGroupPss, &id, &c) != kSuccess) continue;
    double t3 = now_s();
    direct.push_back(t1 - t0);
    plain.push_back(t2 - t1);
    through.push_back(t3 - t2);
  }
  if (direct.empty()) return;
  const double p = median(plain), t = median(through);
  std::printf("%-18s PSS per process (median of %zu): smaps_rollup read directly %7.1f us; "
              "one read with memory %7.1f us, with memory and PSS %7.1f us (+%.1f us)\n",
              name, direct.size(), median(direct) * 1e6, p * 1e6, t * 1e6, (t - p) * 1e6);
}

}  // namespace

int main() {
  std::printf("memory group: a whole listing with and without it, median of %d rounds, beside "
              "%d sleeping children\n",
              kRounds, kChildren);
  const std::vector<pid_t> crowd = start_crowd();
  usleep(200000);  // the children have opened their files
  std::unique_ptr<BpfTaskSource> bpf;
  if (bpf_allowed()) bpf = BpfTaskSource::open(nullptr);
  if (bpf) {
    compare(*bpf, "bpf-task-iterator", 10);
  } else {
    std::printf("bpf-task-iterator  not available here\n");
  }
  LinuxProcSource proc("/proc");
  compare(proc, "procfs", 35);
  if (bpf) pss_cost(*bpf, "bpf-task-iterator");
  pss_cost(proc, "procfs");
  stop_crowd(crowd);
  return 0;
}
