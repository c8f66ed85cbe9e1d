// The BPF task-iterator source beside the /proc source, a kept-descriptor
// /proc floor and `ps`, in one run, at each population given:
//   bpf_source_core_bench [population...]   (default: 200 2000)
// Prints µs per process of a steady pass, the growth exponent of each from
// the smallest population to the largest, a cold pass as a whole command
// (program load reported on its own) at each population, single-process
// reads, and heap allocations of a steady BPF pass.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench_support.h"
#include "host/linux/process/proc_source.h"
#if TAVO_HAVE_BPF
#include "host/linux/process/bpf_task_source.h"
#endif

namespace {

using tavo::host::kAllGroups;
using tavo::host::kGroupGpu;
using tavo::host::ProcessCounters;
using tavo::host::ProcessInstance;
using tavo::host::ProcessListing;
using tavo::host::ProcessSource;

constexpr int kPasses = 15;
// The groups both sources serve from the kernel (GPU needs DRM fdinfo).
constexpr uint32_t kGroups = kAllGroups & ~kGroupGpu;

// The least a /proc pass can do: stat and io of every process through
// descriptors kept open, one pread each, and taskstats asked in batches. No
// executable names: a floor below any real /proc pass.
class KeptFloor {
 public:
  KeptFloor() {
    DIR* d = opendir("/proc");
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
      char path[300];
      snprintf(path, sizeof path, "/proc/%s/stat", e->d_name);
      int stat = open(path, O_RDONLY | O_CLOEXEC);
      snprintf(path, sizeof path, "/proc/%s/io", e->d_name);
      int io = open(path, O_RDONLY | O_CLOEXEC);
      if (stat >= 0) fds_.push_back(stat);
      if (io >= 0) fds_.push_back(io);
      if (stat >= 0) pids_.push_back(static_cast<uint32_t>(atoi(e->d_name)));
      processes_ += stat >= 0;
    }
    closedir(d);
  }
  ~KeptFloor() {
    for (int fd : fds_) close(fd);
  }
  size_t processes() const { return processes_; }
  size_t pass() {
    char buf[2048];
    size_t total = 0;
    for (int fd : fds_) {
      ssize_t n = pread(fd, buf, sizeof buf, 0);
      if (n > 0) total += static_cast<size_t>(n);
    }
    uint64_t sink = 0;
    return total + taskstats_.query_batch(pids_.data(), pids_.size(), &sink);
  }

 private:
  bench::PlainTaskstats taskstats_;
  std::vector<uint32_t> pids_;
  std::vector<int> fds_;
  size_t processes_ = 0;
};

double time_command(const char* cmd) {
  double t0 = bench::now_ns();
  int rc = system(cmd);
  double t1 = bench::now_ns();
  return rc == 0 ? t1 - t0 : -1;
}

struct PassFigures {
  size_t processes = 0;
  double bpf_us = 0, proc_us = 0, floor_us = 0, ps_us = 0;  // per process
  double bpf_ms = 0, proc_ms = 0, floor_ms = 0, ps_ms = 0;  // per pass
  uint64_t bpf_allocations = 0;                             // median per steady pass
};

#if TAVO_HAVE_BPF

// Run as "--cold": loads the program, takes one pass and says how long each took.
int cold_pass() {
  double t0 = bench::now_ns();
  auto bpf = tavo::host::linux_backend::BpfTaskSource::open(nullptr);
  double t1 = bench::now_ns();
  if (!bpf) return 1;
  ProcessListing listing;
  if (bpf->list(kGroups, true, &listing) != tavo::host::kSuccess) return 1;
  double t2 = bench::now_ns();
  printf("%.3f %.3f %zu\n", (t1 - t0) / 1e6, (t2 - t1) / 1e6, listing.instances.size());
  return 0;
}

PassFigures measure(ProcessSource& bpf, ProcessSource& proc) {
  PassFigures f;
  ProcessListing lb, lp;
  bpf.list(kGroups, true, &lb);  // warm: buffers grown, descriptors cached
  proc.list(kGroups, true, &lp);
  KeptFloor floor;
  std::vector<double> tb, tp, tf, tps;
  std::vector<double> allocs;
  for (int i = 0; i < kPasses; ++i) {
    uint64_t a0 = bench::g_allocations.load();
    double t0 = bench::now_ns();
    bpf.list(kGroups, true, &lb);
    double t1 = bench::now_ns();
    allocs.push_back(static_cast<double>(bench::g_allocations.load() - a0));
    proc.list(kGroups, true, &lp);
    double t2 = bench::now_ns();
    floor.pass();
    double t3 = bench::now_ns();
    tb.push_back(t1 - t0);
    tp.push_back(t2 - t1);
    tf.push_back(t3 - t2);
    if (i < 5) tps.push_back(time_command("ps -eo pid,comm,time,maj_flt >/dev/null"));
  }
  f.processes = lb.instances.size();
  const double n = static_cast<double>(f.processes);
  f.bpf_ms = bench::median(tb) / 1e6;
  f.proc_ms = bench::median(tp) / 1e6;
  f.floor_ms = bench::median(tf) / 1e6;
  f.ps_ms = bench::median(tps) / 1e6;
  f.bpf_us = f.bpf_ms * 1e3 / n;
  f.proc_us = f.proc_ms * 1e3 / static_cast<double>(lp.instances.size());
  f.floor_us = f.floor_ms * 1e3 / static_cast<double>(floor.processes());
  f.ps_us = f.ps_ms * 1e3 / n;
  f.bpf_allocations = static_cast<uint64_t>(bench::median(allocs));
  return f;
}

double read_us(ProcessSource& s, int32_t pid) {
  ProcessInstance id;
  ProcessCounters c;
  s.read(pid, nullptr, kGroups, &id, &c);  // warm
  std::vector<double> t;
  for (int i = 0; i < 200; ++i) {
    double t0 = bench::now_ns();
    s.read(pid, nullptr, kGroups, &id, &c);
    t.push_back(bench::now_ns() - t0);
  }
  return bench::median(t) / 1e3;
}

double naive_read_us(int32_t pid) {
  std::vector<double> t;
  for (int i = 0; i < 200; ++i) {
    double t0 = bench::now_ns();
    bench::naive_read(pid);
    t.push_back(bench::now_ns() - t0);
  }
  return bench::median(t) / 1e3;
}

// A cold pass as a whole command: this program run again with --cold.
void cold_command(const char* self_path) {
  std::string self = std::string(self_path) + " --cold";
  std::vector<double> whole, load, pass;
  size_t listed = 0;
  for (int i = 0; i < 5; ++i) {
    double t0 = bench::now_ns();
    FILE* p = popen(self.c_str(), "r");
    double l = 0, s = 0;
    if (p == nullptr) return;
    const bool read = fscanf(p, "%lf %lf %zu", &l, &s, &listed) == 3;
    pclose(p);
    if (!read) return;
    whole.push_back((bench::now_ns() - t0) / 1e6);
    load.push_back(l);
    pass.push_back(s);
  }
  std::vector<double> ps;
  for (int i = 0; i < 5; ++i) ps.push_back(time_command("ps -eo pid,comm,time,maj_flt >/dev/null"));
  const double ps_ms = bench::median(ps) / 1e6;
  printf("          cold pass as a command: %.2f ms (program load %.2f ms, first pass %.2f ms); "
         "ps -eo pid,comm,time,maj_flt %.2f ms; ratio %.3f\n",
         bench::median(whole), bench::median(load), bench::median(pass), ps_ms,
         bench::median(whole) / ps_ms);
}

double exponent(double t_small, double t_large, double n_small, double n_large) {
  return std::log(t_large / t_small) / std::log(n_large / n_small);
}

#endif  // TAVO_HAVE_BPF

}  // namespace

int main(int argc, char** argv) {
#if !TAVO_HAVE_BPF
  (void)argc;
  (void)argv;
  printf("built without BPF: nothing to compare\n");
  return 0;
#else
  if (argc > 1 && std::strcmp(argv[1], "--cold") == 0) return cold_pass();
  std::vector<int> populations;
  for (int i = 1; i < argc; ++i) populations.push_back(atoi(argv[i]));
  if (populations.empty()) populations = {200, 2000};

  const char* why = nullptr;
  auto bpf = tavo::host::linux_backend::BpfTaskSource::open(&why);
  if (!bpf) {
    printf("the BPF task iterator is not available (%s): nothing to compare\n", why);
    return 0;
  }
  tavo::host::linux_backend::LinuxProcSource proc("/proc");

  std::vector<PassFigures> figures;
  printf("%9s %10s %10s %10s %10s   %8s %8s   %s\n", "processes", "bpf us/p", "proc us/p",
         "floor us/p", "ps us/p", "bpf/flr", "ps/bpf", "bpf allocations/pass");
  for (int population : populations) {
    bench::IdlePopulation idle(population);
    PassFigures f = measure(*bpf, proc);
    printf("%9zu %10.3f %10.3f %10.3f %10.3f   %8.3f %8.1f   %" PRIu64 "\n", f.processes,
           f.bpf_us, f.proc_us, f.floor_us, f.ps_us, f.bpf_us / f.floor_us, f.ps_us / f.bpf_us,
           f.bpf_allocations);
    cold_command(argv[0]);
    figures.push_back(f);
  }
  if (figures.size() > 1) {
    const PassFigures& a = figures.front();
    const PassFigures& b = figures.back();
    const double na = static_cast<double>(a.processes), nb = static_cast<double>(b.processes);
    printf("growth exponent %zu -> %zu processes: bpf %.2f, proc %.2f, floor %.2f\n", a.processes,
           b.processes, exponent(a.bpf_ms, b.bpf_ms, na, nb),
           exponent(a.proc_ms, b.proc_ms, na, nb), exponent(a.floor_ms, b.floor_ms, na, nb));
  }

  const double bpf_one = read_us(*bpf, getpid());
  const double proc_one = read_us(proc, getpid());
  const double naive_one = naive_read_us(getpid());
  printf("one process: bpf %.2f us, /proc source %.2f us, plain /proc files %.2f us; "
         "bpf/proc %.3f, bpf/plain %.3f\n",
         bpf_one, proc_one, naive_one, bpf_one / proc_one, bpf_one / naive_one);
  return 0;
#endif
}
