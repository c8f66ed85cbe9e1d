// The whole-system pass over populations of idle processes, each in a
// private PID namespace, beside the floors of what the pass must read, a
// naive plain-C pass, and the cold first pass as a command of its own against
// ps and top run the same way.
//
//   pass_bench                      200, 2,000 and 10,000 processes, and 2,000
//                                   under RLIMIT_NOFILE 1024; a table at the end
//   pass_bench N [passes [nofile]]  one population (nofile: soft and hard limit
//                                   of the library's run)
#include <libgen.h>
#include <limits.h>
#include <sys/resource.h>

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "bench_support.h"
#include "child_runs.h"
#include "pass_floors.h"
#include "tavosample.h"

namespace {

constexpr uint64_t kGroups = TAVO_SAMPLE_ALL & ~TAVO_SAMPLE_NETWORK;
// The descriptor limit of every case that sets none, soft and hard: room for
// two kept descriptors per process at every size measured here, when the
// hard limit may be raised (CAP_SYS_RESOURCE); the hard limit otherwise.
constexpr rlim_t kRoomyNofile = 65536;
constexpr int kBlock = 5;  // passes in a row of one kind: the library's or a floor's
constexpr int kColdRuns = 5;
constexpr unsigned kCommandTimeout = 60;

struct Population {
  int population;
  rlim_t nofile;  // 0: kRoomyNofile
};

struct Cold {
  double ns = 0;  // median CPU time of the whole command
  bool ok = false;
};

// What one case measured; per-pass figures in ns, medians.
struct CaseResult {
  int started = 0;
  bool isolated = false;
  rlim_t nofile = 0;
  int records = 0;
  size_t listed = 0;  // processes the floors listed
  double lib = 0;     // 0: the library could not run
  uint64_t alloc_min = 0, alloc_median = 0, alloc_max = 0;
  double kept = 0;
  size_t kept_not_kept = 0;  // processes the kept floor had no room to keep
  rlim_t kept_nofile = 0;    // the limit the kept floor ran under
  double orc = 0;
  double naive = 0;
  bool taskstats = false;
  size_t kept_answered = 0, orc_answered = 0;  // taskstats replies in a floor's last pass
  double ps_wall = 0;
  Cold one_pass, ps, top;
};

Cold cold_command(const char* const* argv, rlim_t nofile, double* wall_median = nullptr) {
  std::vector<double> cpu, wall;
  Cold c;
  for (int i = 0; i < kColdRuns; ++i) {
    bench::CommandRun r = bench::run_command(argv, kCommandTimeout, nofile, nofile);
    if (!r.ok) return c;
    cpu.push_back(r.cpu_ns);
    wall.push_back(r.wall_ns);
  }
  c.ns = bench::median(cpu);
  c.ok = true;
  if (wall_median != nullptr) *wall_median = bench::median(wall);
  return c;
}

// The floors run in a process of their own, in blocks of passes between
// blocks of the library's: drift on a shared machine hits both alike, and the
// descriptors the kept floor holds never take the library's room. Each block
// starts with an untimed pass, so that every timed pass follows one of its
// own kind, as steady passes do.
class FloorWorker {
 public:
  struct Round {
    int passes = 0;
    double kept[kBlock] = {}, orc[kBlock] = {};  // ns
    double naive = 0;                            // ns, one pass
    size_t listed = 0, not_kept = 0, kept_answered = 0, orc_answered = 0;
    bool taskstats = false;
    rlim_t nofile = 0;
  };

  explicit FloorWorker(size_t population) {
    int to[2], from[2];
    if (pipe2(to, O_CLOEXEC) != 0) return;
    if (pipe2(from, O_CLOEXEC) != 0) {
      close(to[0]);
      close(to[1]);
      return;
    }
    fflush(stdout);
    pid_ = fork();
    if (pid_ == 0) {
      close(to[1]);
      close(from[0]);
      serve(population, to[0], from[1]);
    }
    close(to[0]);
    close(from[1]);
    if (pid_ < 0) {
      close(to[1]);
      close(from[0]);
      return;
    }
    to_ = to[1];
    from_ = from[0];
  }
  ~FloorWorker() {
    if (pid_ <= 0) return;
    close(to_);  // end of commands
    close(from_);
    waitpid(pid_, nullptr, 0);
  }
  FloorWorker(const FloorWorker&) = delete;
  FloorWorker& operator=(const FloorWorker&) = delete;

  // One block of `passes` (at most kBlock) timed passes of each floor and
  // one of the naive pass; false when the worker is gone.
  bool round(int passes, Round* out) {
    if (pid_ <= 0) return false;
    const char cmd = static_cast<char>(std::clamp(passes, 1, kBlock));
    return write(to_, &cmd, 1) == 1 && read(from_, out, sizeof *out) == sizeof *out;
  }

 private:
  [[noreturn]] static void serve(size_t population, int in, int out) {
    Round rd;
    rd.nofile = bench::lift_nofile(2 * static_cast<rlim_t>(population) + 4096);
    bench::KeptDescriptorFloor kept(population);
    bench::OpenReadCloseFloor orc(population);
    rd.taskstats = kept.taskstats_ok();
    uint64_t sink = 0;
    size_t listed = 0;
    char cmd;
    while (read(in, &cmd, 1) == 1) {
      rd.passes = std::clamp(static_cast<int>(cmd), 1, kBlock);
      kept.pass(&sink);
      for (int i = 0; i < rd.passes; ++i) {
        double t0 = bench::now_ns();
        rd.listed = kept.pass(&sink);
        rd.kept[i] = bench::now_ns() - t0;
      }
      orc.pass(&sink);
      for (int i = 0; i < rd.passes; ++i) {
        double t0 = bench::now_ns();
        orc.pass(&sink);
        rd.orc[i] = bench::now_ns() - t0;
      }
      double t0 = bench::now_ns();
      bench::naive_pass(&listed);
      rd.naive = bench::now_ns() - t0;
      rd.not_kept = kept.not_kept();
      rd.kept_answered = kept.answered();
      rd.orc_answered = orc.answered();
      if (write(out, &rd, sizeof rd) != sizeof rd) break;
    }
    _exit(sink == 42 ? 1 : 0);
  }

  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
};

void measure_cold(const char* one_pass_path, rlim_t nofile, CaseResult* r) {
  const char* const one[] = {one_pass_path, nullptr};
  const char* const ps[] = {"ps", "-eo", "pid,comm,time,maj_flt", nullptr};
  const char* const top[] = {"top", "-b", "-n1", nullptr};
  r->one_pass = cold_command(one, nofile);
  r->ps = cold_command(ps, nofile, &r->ps_wall);
  r->top = cold_command(top, nofile);
}

// The library's passes in blocks, each block beside one of each floor.
void measure_passes(int passes, FloorWorker& floors, CaseResult* r) {
  std::vector<double> lib, kept, orc, naive;
  std::vector<uint64_t> allocs;
  FloorWorker::Round rd;
  tavo_samples* set = tavo_samples_init(kGroups);
  // The first pass sizes the array and fills the caches; the second settles them.
  if (set != nullptr) tavo_samples_sample(set);
  for (int done = 0; done < passes;) {
    const int block = std::min(kBlock, passes - done);
    done += block;
    if (floors.round(block, &rd)) {
      kept.insert(kept.end(), rd.kept, rd.kept + rd.passes);
      orc.insert(orc.end(), rd.orc, rd.orc + rd.passes);
      naive.push_back(rd.naive);
    }
    if (set == nullptr) continue;
    tavo_samples_sample(set);
    for (int i = 0; i < block; ++i) {
      uint64_t a0 = bench::g_allocations.load();
      double t0 = bench::now_ns();
      r->records = tavo_samples_sample(set);
      lib.push_back(bench::now_ns() - t0);
      allocs.push_back(bench::g_allocations.load() - a0);
    }
  }
  if (set != nullptr) tavo_samples_destroy(set);
  if (!kept.empty()) {
    r->kept = bench::median(kept);
    r->orc = bench::median(orc);
    r->listed = rd.listed;
    r->kept_not_kept = rd.not_kept;
    r->kept_answered = rd.kept_answered;
    r->orc_answered = rd.orc_answered;
    r->taskstats = rd.taskstats;
    r->kept_nofile = rd.nofile;
  }
  if (!naive.empty()) r->naive = bench::median(naive);
  if (!lib.empty()) {
    std::sort(allocs.begin(), allocs.end());
    r->lib = bench::median(lib);
    r->alloc_min = allocs.front();
    r->alloc_median = allocs[allocs.size() / 2];
    r->alloc_max = allocs.back();
  }
}

double per(double ns, double n) { return n > 0 ? ns / n / 1e3 : 0; }
double ratio(double a, double b) { return b > 0 ? a / b : 0; }

void print_case(const Population& pop, const CaseResult& r) {
  const double procs = static_cast<double>(r.listed);
  const double recs = r.records > 0 ? r.records : procs;
  printf("records per pass: %d (naive pass read %zu processes)\n", r.records, r.listed);
  if (r.lib > 0) {
    printf("tavo_samples_sample: %.2f ms/pass, %.2f us/process\n", r.lib / 1e6, per(r.lib, recs));
  } else {
    printf("tavo_samples_sample: not measured (tavo_samples_init failed: not root?)\n");
  }
  printf("naive plain-C pass:  %.2f ms/pass, %.2f us/process\n", r.naive / 1e6,
         per(r.naive, procs));
  printf("ps -eo pid,comm,time,maj_flt: %.2f ms, %.2f us/process\n", r.ps_wall / 1e6,
         per(r.ps_wall, procs));
  printf("ratio pass/naive: %.2f   ps/pass: %.2f\n", ratio(per(r.lib, recs), per(r.naive, procs)),
         ratio(per(r.ps_wall, procs), per(r.lib, recs)));
  printf("heap allocations per pass (steady state): min %" PRIu64 ", median %" PRIu64
         ", max %" PRIu64 "\n",
         r.alloc_min, r.alloc_median, r.alloc_max);
  printf(
      "kept-descriptor floor (stat, io kept open; batched taskstats): %.2f ms/pass, %.2f "
      "us/process\n",
      r.kept / 1e6, per(r.kept, procs));
  if (pop.nofile != 0 && r.kept_nofile > pop.nofile)
    printf(
        "  note: two descriptors per process do not fit RLIMIT_NOFILE %llu: the kept floor "
        "ran under %llu\n",
        static_cast<unsigned long long>(pop.nofile),
        static_cast<unsigned long long>(r.kept_nofile));
  if (r.kept_not_kept > 0)
    printf(
        "  note: RLIMIT_NOFILE %llu left the kept floor no room for %zu processes: it opened, "
        "read and closed them each pass\n",
        static_cast<unsigned long long>(r.kept_nofile), r.kept_not_kept);
  printf(
      "open-read-close floor (stat, io opened each pass; batched taskstats): %.2f ms/pass, "
      "%.2f us/process\n",
      r.orc / 1e6, per(r.orc, procs));
  if (r.kept == 0)
    printf("  note: the floors' process failed: no floor figures\n");
  else if (!r.taskstats)
    printf("  note: taskstats unavailable (not root?): the floors omit it\n");
  else if (r.kept_answered < r.listed * 9 / 10 || r.orc_answered < r.listed * 9 / 10)
    printf("  note: taskstats answered only %zu (kept) and %zu (open-read-close) of %zu\n",
           r.kept_answered, r.orc_answered, r.listed);
  printf("ratio pass/kept floor: %.2f   pass/open-read-close floor: %.2f\n",
         ratio(per(r.lib, recs), per(r.kept, procs)), ratio(per(r.lib, recs), per(r.orc, procs)));
  auto cold = [&](const Cold& c) { return c.ok ? per(c.ns, procs) : 0.0; };
  printf(
      "cold, as a command (CPU from wait4, median of %d): one_pass %.2f us/process, ps %.2f, "
      "top -b -n1 %.2f; one_pass/ps %.2f, one_pass/top %.2f\n",
      kColdRuns, cold(r.one_pass), cold(r.ps), cold(r.top), ratio(cold(r.one_pass), cold(r.ps)),
      ratio(cold(r.one_pass), cold(r.top)));
  if (!r.one_pass.ok || !r.ps.ok || !r.top.ok)
    printf("  note: a command failed or overran (0 above): one_pass %s, ps %s, top %s\n",
           r.one_pass.ok ? "ok" : "failed", r.ps.ok ? "ok" : "failed", r.top.ok ? "ok" : "failed");
}

CaseResult run_case(const Population& pop, int passes, const char* one_pass_path) {
  bench::make_room_for_pids(pop.population);
  auto body = [&](bench::Isolation how, CaseResult* r) {
    r->isolated = how == bench::Isolation::kPrivatePidNamespace;
    // Room for the floors and the population's start before anything else.
    const rlim_t roomy = bench::lift_nofile(kRoomyNofile);
    r->nofile = pop.nofile != 0 ? pop.nofile : roomy;
    printf("\n== %d idle processes; the library under RLIMIT_NOFILE %llu (soft and hard) ==\n",
           pop.population, static_cast<unsigned long long>(r->nofile));
    if (roomy < kRoomyNofile)
      printf("  note: RLIMIT_NOFILE could not be lifted to %llu (no CAP_SYS_RESOURCE?)\n",
             static_cast<unsigned long long>(kRoomyNofile));
    bench::IdlePopulation idle(pop.population);
    r->started = static_cast<int>(idle.size());
    printf("population: %zu idle processes started\n", idle.size());
    if (idle.fork_errno() != 0)
      printf("  note: fork failed after %zu: %s\n", idle.size(), strerror(idle.fork_errno()));
    if (!r->isolated)
      printf("  note: no private PID namespace (not root?): the host's processes are listed too\n");
    FloorWorker floors(idle.size());
    measure_cold(one_pass_path, pop.nofile, r);
    if (!bench::set_nofile(r->nofile, r->nofile))
      printf("  note: RLIMIT_NOFILE %llu could not be set: %s\n",
             static_cast<unsigned long long>(r->nofile), strerror(errno));
    measure_passes(passes, floors, r);
    print_case(pop, *r);
  };
  CaseResult r;
  // Bounded: the largest population's passes take seconds, not minutes.
  const unsigned deadline = 30 + static_cast<unsigned>(pop.population) / 100;
  if (!bench::run_in_child<CaseResult>(body, deadline, &r))
    printf("  note: this case did not finish: no figures\n");
  return r;
}

// Growth of the per-pass time between two populations: 1 is linear.
double exponent(double t_small, double n_small, double t_large, double n_large) {
  if (t_small <= 0 || t_large <= 0 || n_small <= 0 || n_large <= n_small) return 0;
  return std::log(t_large / t_small) / std::log(n_large / n_small);
}

void print_table(const std::vector<Population>& populations, const std::vector<CaseResult>& res) {
  printf("\n== summary: us per process; ratios from the same run ==\n");
  printf("%-18s %6s %8s %7s %6s %8s %6s %8s %8s %7s %7s %6s %7s\n", "case", "procs", "library",
         "allocs", "kept", "lib/kept", "orc", "lib/orc", "cold-one", "ps", "top", "one/ps",
         "one/top");
  for (size_t i = 0; i < populations.size(); ++i) {
    const CaseResult& r = res[i];
    const double procs = static_cast<double>(r.listed);
    const double recs = r.records > 0 ? r.records : procs;
    char name[32];
    if (populations[i].nofile != 0)
      snprintf(name, sizeof name, "%d, nofile %llu", populations[i].population,
               static_cast<unsigned long long>(populations[i].nofile));
    else
      snprintf(name, sizeof name, "%d", populations[i].population);
    const double lib = per(r.lib, recs), kept = per(r.kept, procs), orc = per(r.orc, procs);
    const double one = r.one_pass.ok ? per(r.one_pass.ns, procs) : 0;
    const double ps = r.ps.ok ? per(r.ps.ns, procs) : 0;
    const double top = r.top.ok ? per(r.top.ns, procs) : 0;
    printf("%-18s %6zu %8.2f %7" PRIu64 " %6.2f %8.2f %6.2f %8.2f %8.2f %7.2f %7.2f %6.2f %7.2f\n",
           name, r.listed, lib, r.alloc_median, kept, ratio(lib, kept), orc, ratio(lib, orc), one,
           ps, top, ratio(one, ps), ratio(one, top));
  }
  // Growth exponents between consecutive sizes under the roomy limit.
  const CaseResult* prev = nullptr;
  for (size_t i = 0; i < populations.size(); ++i) {
    if (populations[i].nofile != 0) continue;
    const CaseResult& r = res[i];
    if (prev != nullptr) {
      const double n0 = prev->records, n1 = r.records;
      const double f0 = static_cast<double>(prev->listed), f1 = static_cast<double>(r.listed);
      printf(
          "growth exponent of the per-pass time, %d -> %d processes: library %.3f, "
          "kept floor %.3f, open-read-close floor %.3f\n",
          prev->records, r.records, exponent(prev->lib, n0, r.lib, n1),
          exponent(prev->kept, f0, r.kept, f1), exponent(prev->orc, f0, r.orc, f1));
    }
    prev = &r;
  }
}

}  // namespace

int main(int argc, char** argv) {
  const auto [population, passes] = bench::pass_args(argc, argv);
  std::vector<Population> populations;
  if (argc > 1) {
    populations.push_back({population, argc > 3 ? static_cast<rlim_t>(atoll(argv[3])) : 0});
  } else {
    populations = {{200, 0}, {2000, 0}, {10000, 0}, {2000, 1024}};
  }
  // one_pass is built beside this program.
  char self[PATH_MAX] = {};
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return 1;
  char one_pass[PATH_MAX + 16];
  snprintf(one_pass, sizeof one_pass, "%s/one_pass", dirname(self));
  if (access(one_pass, X_OK) != 0)
    printf("note: %s is missing: the cold figures will be 0\n", one_pass);
  printf(
      "every group but network; medians of %d steady passes, in blocks of %d passes of one "
      "kind (the library, each floor) taken in turn, each block after an untimed pass\n",
      passes, kBlock);

  std::vector<CaseResult> results;
  for (const Population& s : populations) results.push_back(run_case(s, passes, one_pass));
  print_table(populations, results);
  return 0;
}
