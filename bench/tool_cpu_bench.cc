// The CPU use of `tavostat 1` on a population of idle processes, beside
// `top -b -d 1` run the same way, with the caller's descriptor limit as it is,
// with a soft limit of 1024 under the same hard one, and under `ulimit -n 1024`
// (soft and hard). CPU from wait4, as a share of the command's wall time.
//
//   tool_cpu_bench [population [seconds [tavostat]]]
#include <libgen.h>
#include <limits.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bench_support.h"
#include "child_runs.h"

namespace {

struct Limit {
  const char* name;
  rlim_t soft;  // 0: as inherited
  rlim_t hard;  // 0: as inherited
};

struct Use {
  double percent = 0;
  double wall_s = 0;
  bool ok = false;
};

struct Result {
  int started = 0;
  bool isolated = false;
  Use tavostat[3], top[3];
};

constexpr Limit kLimits[] = {
    {"as inherited", 0, 0},
    {"soft 1024", 1024, 0},
    {"ulimit -n 1024", 1024, 1024},
};

Use cpu_use(const char* const* argv, const Limit& lim, unsigned timeout_s) {
  bench::CommandRun r = bench::run_command(argv, timeout_s, lim.soft, lim.hard);
  Use u;
  u.ok = r.ok;
  u.wall_s = r.wall_ns / 1e9;
  u.percent = r.wall_ns > 0 ? 100.0 * r.cpu_ns / r.wall_ns : 0;
  return u;
}

}  // namespace

int main(int argc, char** argv) {
  const int population = argc > 1 ? atoi(argv[1]) : 2000;
  const int seconds = argc > 2 ? std::max(1, atoi(argv[2])) : 5;
  char tavostat[PATH_MAX + 32];
  if (!bench::tavostat_path(argc, argv, 3, tavostat, sizeof tavostat)) return 1;

  char count[16];
  snprintf(count, sizeof count, "%d", seconds);
  const char* const stat_argv[] = {tavostat, "1", count, nullptr};
  const char* const top_argv[] = {"top", "-b", "-d", "1", "-n", count, nullptr};
  const unsigned timeout = static_cast<unsigned>(seconds) * 2 + 10;

  bench::make_room_for_pids(population);
  auto body = [&](bench::Isolation how, Result* r) {
    r->isolated = how == bench::Isolation::kPrivatePidNamespace;
    bench::IdlePopulation idle(population);
    r->started = static_cast<int>(idle.size());
    for (size_t i = 0; i < sizeof kLimits / sizeof kLimits[0]; ++i) {
      r->tavostat[i] = cpu_use(stat_argv, kLimits[i], timeout);
      r->top[i] = cpu_use(top_argv, kLimits[i], timeout);
    }
  };
  Result r;
  const unsigned deadline = 6 * timeout + 30;
  if (!bench::run_in_child<Result>(body, deadline, &r)) {
    printf("the run did not finish: no figures\n");
    return 0;
  }
  rlimit lim;
  getrlimit(RLIMIT_NOFILE, &lim);
  printf("population: %d idle processes%s; inherited RLIMIT_NOFILE %llu soft, %llu hard\n",
         r.started, r.isolated ? " in a private PID namespace" : " beside the host's",
         static_cast<unsigned long long>(lim.rlim_cur),
         static_cast<unsigned long long>(lim.rlim_max));
  printf("CPU use, percent of one CPU over the command's run (user + system from wait4):\n");
  printf("%-16s %22s %22s %8s\n", "descriptor limit", "tavostat 1 (all groups)", "top -b -d 1",
         "ratio");
  for (size_t i = 0; i < sizeof kLimits / sizeof kLimits[0]; ++i) {
    const Use& t = r.tavostat[i];
    const Use& p = r.top[i];
    printf("%-16s %10.2f %% in %5.1f s %10.2f %% in %5.1f s %8.2f%s\n", kLimits[i].name, t.percent,
           t.wall_s, p.percent, p.wall_s, p.percent > 0 ? t.percent / p.percent : 0.0,
           t.ok && p.ok ? "" : "  (a command failed or overran)");
  }
  return 0;
}
