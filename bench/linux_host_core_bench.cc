// One whole-system pass through the Linux host, call by call as the sampler
// makes them, beside a naive plain-C read of the same processes in the same
// run. Prints the cost per process of each step and heap allocations per pass.
#include <dirent.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "bench_support.h"
#include "host/linux/linux_host.h"

namespace {

using tavo::host::kRusageInfoV3;
using tavo::host::kTaskPowerInfoV2;
using tavo::host::kTaskPowerInfoV2Count;
using tavo::host::kTaskWaitStateInfo;
using tavo::host::kTaskWaitStateInfoCount;
using tavo::host::port_t;

enum Step { kList, kPid, kPath, kPower, kWait, kRusage, kRelease, kSteps };
const char* const kStepNames[kSteps] = {"list",  "pid_for_task", "proc_pidpath",  "power",
                                        "wait",  "rusage",       "port_release"};

struct PassResult {
  double step_ns[kSteps] = {};
  double total_ns = 0;
  size_t tasks = 0;
  size_t sampled = 0;
  uint64_t allocations = 0;
};

PassResult host_pass(tavo::host::linux_backend::LinuxHost& h) {
  PassResult r;
  uint64_t a0 = bench::g_allocations.load();
  double t0 = bench::now_ns();
  port_t* tasks = nullptr;
  uint32_t n = 0;
  if (h.processor_set_tasks(tavo::host::linux_backend::LinuxHost::kProcessorSetPriv, &tasks, &n) !=
      tavo::host::kSuccess)
    std::abort();
  double t = bench::now_ns();
  r.step_ns[kList] = t - t0;
  char path[4096];
  for (uint32_t i = 0; i < n; ++i) {
    auto lap = [&](Step s) {
      double now = bench::now_ns();
      r.step_ns[s] += now - t;
      t = now;
    };
    int32_t pid = -1;
    bool ok = h.pid_for_task(tasks[i], &pid) == tavo::host::kSuccess;
    lap(kPid);
    if (ok && pid != 0) ok = h.proc_pidpath(pid, path, sizeof path) > 0;
    lap(kPath);
    tavo::host::TaskPowerInfoV2 p;
    uint32_t count = kTaskPowerInfoV2Count;
    if (ok) ok = h.task_info(tasks[i], kTaskPowerInfoV2, &p, &count) == tavo::host::kSuccess;
    lap(kPower);
    tavo::host::TaskWaitStateInfo w;
    count = kTaskWaitStateInfoCount;
    if (ok) ok = h.task_info(tasks[i], kTaskWaitStateInfo, &w, &count) == tavo::host::kSuccess;
    lap(kWait);
    tavo::host::RusageInfoV3 ru;
    if (ok) ok = h.proc_pid_rusage(pid, kRusageInfoV3, &ru) == 0;
    lap(kRusage);
    h.port_deallocate(tasks[i]);
    lap(kRelease);
    r.sampled += ok;
  }
  h.vm_deallocate(tasks, n * sizeof(port_t));
  r.total_ns = bench::now_ns() - t0;
  r.tasks = n;
  r.allocations = bench::g_allocations.load() - a0;
  return r;
}

// The single-process order (no listing): handle by pid, name, power, wait,
// release, resource usage; per process.
double single_samples(tavo::host::linux_backend::LinuxHost& h, const std::vector<int32_t>& pids) {
  double t0 = bench::now_ns();
  char path[4096];
  for (int32_t pid : pids) {
    port_t task = tavo::host::kNullPort;
    if (h.task_for_pid(pid, &task) != tavo::host::kSuccess) continue;
    h.proc_pidpath(pid, path, sizeof path);
    tavo::host::TaskPowerInfoV2 p;
    uint32_t count = kTaskPowerInfoV2Count;
    h.task_info(task, kTaskPowerInfoV2, &p, &count);
    tavo::host::TaskWaitStateInfo w;
    count = kTaskWaitStateInfoCount;
    h.task_info(task, kTaskWaitStateInfo, &w, &count);
    h.port_deallocate(task);
    tavo::host::RusageInfoV3 ru;
    h.proc_pid_rusage(pid, kRusageInfoV3, &ru);
  }
  return (bench::now_ns() - t0) / static_cast<double>(pids.size());
}

double timed_naive_pass(size_t* processes) {
  double t0 = bench::now_ns();
  bench::naive_pass(processes);
  return bench::now_ns() - t0;
}

}  // namespace

int main(int argc, char** argv) {
  const auto [population, passes] = bench::pass_args(argc, argv);
  bench::IdlePopulation idle(population);
  printf("population: %zu idle processes started\n", idle.size());

  tavo::host::linux_backend::LinuxHost h;
  host_pass(h);  // warms caches and sizes tables
  std::vector<double> per_proc, naive_per_proc, step[kSteps];
  std::vector<double> allocs;
  size_t tasks = 0, sampled = 0, naive_n = 0;
  for (int i = 0; i < passes; ++i) {
    PassResult r = host_pass(h);
    tasks = r.tasks;
    sampled = r.sampled;
    per_proc.push_back(r.total_ns / r.tasks);
    for (int s = 0; s < kSteps; ++s) step[s].push_back(r.step_ns[s] / r.tasks);
    allocs.push_back(static_cast<double>(r.allocations));
    double naive = timed_naive_pass(&naive_n);
    naive_per_proc.push_back(naive / naive_n);
  }
  using bench::median;
  double host_us = median(per_proc) / 1e3;
  double naive_us = median(naive_per_proc) / 1e3;
  printf("tasks listed: %zu, sampled: %zu, whole-process counters: %s\n", tasks, sampled,
         h.whole_process_counters() ? "yes" : "no (main thread only)");
  printf("host pass:  %.2f us/process (median of %d passes)\n", host_us, passes);
  for (int s = 0; s < kSteps; ++s)
    printf("  %-13s %.2f us/process\n", kStepNames[s], median(step[s]) / 1e3);
  printf("naive pass: %.2f us/process (stat, status, io, schedstat, exe)\n", naive_us);
  printf("ratio:      %.2fx of naive\n", host_us / naive_us);
  printf("heap allocations: %.0f per pass, %.3f per process\n", median(allocs),
         median(allocs) / static_cast<double>(tasks));

  std::vector<int32_t> pids;
  DIR* d = opendir("/proc");
  while (dirent* e = readdir(d)) {
    int pid = atoi(e->d_name);
    if (pid > 0) pids.push_back(pid);
  }
  closedir(d);
  std::vector<double> single;
  for (int i = 0; i < 3; ++i) single.push_back(single_samples(h, pids));
  double single_us = median(single) / 1e3;
  printf("single-process samples (no listing): %.2f us/process, %.2fx of naive\n", single_us,
         single_us / naive_us);
  return 0;
}
