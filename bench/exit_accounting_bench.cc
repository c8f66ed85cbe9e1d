// Exit accounting, in figures: conservation of CPU time over a window of
// short-lived processes (live growth plus exited growth against the
// machine's busy time from /proc/stat, beside the plain pass difference),
// and its cost to a fork+exit loop and to a steady pass. Run it once as is
// and once with TAVO_NO_BPF=1 for the /proc source (taskstats).
//
//   exit_accounting_bench [window_s]
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <random>

#include "tavosample.h"

namespace {

double now_s(clockid_t clock = CLOCK_MONOTONIC) {
  timespec ts;
  clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void burn(double s) {
  volatile unsigned long x = 0;
  const double end = now_s(CLOCK_THREAD_CPUTIME_ID) + s;
  while (now_s(CLOCK_THREAD_CPUTIME_ID) < end) x = x + 1;
}

// Busy CPU seconds of the whole machine: every field of the cpu line but
// idle and iowait.
double machine_busy_s() {
  FILE* f = std::fopen("/proc/stat", "r");
  if (f == nullptr) return 0;
  unsigned long long v[10] = {};
  int n = std::fscanf(f, "cpu %llu %llu %llu %llu %llu %llu %llu %llu", &v[0], &v[1], &v[2],
                      &v[3], &v[4], &v[5], &v[6], &v[7]);
  std::fclose(f);
  if (n < 8) return 0;
  const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  return static_cast<double>(v[0] + v[1] + v[2] + v[5] + v[6] + v[7]) / ticks;
}

double cpu_s(const tavo_samples* s) {
  double sum = 0;
  for (int32_t i = 0; i < s->num_tasks; ++i)
    sum += static_cast<double>(s->tasks[i].power.total_user + s->tasks[i].power.total_system);
  return sum / 1e9;
}

void conservation(double window_s) {
  const uint64_t flags = TAVO_SAMPLE_CPU | TAVO_SAMPLE_AGE | TAVO_SAMPLE_EXITS;
  tavo_samples* sets[2] = {tavo_samples_init(flags), tavo_samples_init(flags)};
  tavo_samples* live = tavo_samples_init(TAVO_SAMPLE_CPU | TAVO_SAMPLE_AGE);
  tavo_samples* ended = tavo_samples_init(TAVO_SAMPLE_CPU | TAVO_SAMPLE_AGE);
  if (sets[0] == nullptr || sets[1] == nullptr) {
    std::perror("tavo_samples_init (needs root)");
    std::exit(1);
  }
  std::mt19937 rng(42);
  std::uniform_real_distribution<double> life(0.005, 0.020);
  tavo_samples_sample(sets[0]);
  const double busy0 = machine_busy_s();
  const double start = now_s();
  double next_pass = start + 1.0, next_fork = start;
  double with_exits = 0, plain = 0;
  int spawned = 0, pass = 0, children = 0;
  for (;;) {
    const double t = now_s();
    if (t >= next_pass || t - start >= window_s) {
      tavo_samples* now = sets[(pass + 1) % 2];
      tavo_samples* before = sets[pass % 2];
      tavo_samples_sample(now);
      tavo_samples_delta(now, before, live);
      tavo_samples_exited_delta(now, before, ended);
      plain += cpu_s(live);
      with_exits += cpu_s(live) + cpu_s(ended);
      ++pass;
      next_pass += 1.0;
      if (t - start >= window_s) break;
    }
    if (t >= next_fork) {
      const double burn_s = life(rng);
      pid_t pid = fork();
      if (pid == 0) {
        burn(burn_s);
        _exit(0);
      }
      if (pid > 0) ++spawned, ++children;
      next_fork += 1.0 / 200;
    }
    while (children > 0 && waitpid(-1, nullptr, WNOHANG) > 0) --children;
    usleep(500);
  }
  const double busy = machine_busy_s() - busy0;
  while (children > 0 && wait(nullptr) > 0) --children;
  std::printf("conservation over %.0f s, %d processes (%.0f/s), exit source %s:\n", window_s,
              spawned, spawned / window_s, tavo_exit_source());
  std::printf("  machine busy (/proc/stat)          %8.3f s\n", busy);
  std::printf("  live + exited growth               %8.3f s  (%+.1f %%)\n", with_exits,
              100.0 * (with_exits - busy) / busy);
  std::printf("  plain pass difference (live only)  %8.3f s  (%+.1f %%)\n", plain,
              100.0 * (plain - busy) / busy);
  std::printf("  exits lost                          %llu\n",
              static_cast<unsigned long long>(tavo_samples_exits_lost(sets[0]) +
                                              tavo_samples_exits_lost(sets[1])));
  for (tavo_samples* s : {sets[0], sets[1], live, ended}) tavo_samples_destroy(s);
}

double fork_exit_loop_us(int n) {
  const double t0 = now_s();
  for (int i = 0; i < n; ++i) {
    pid_t pid = fork();
    if (pid == 0) _exit(0);
    waitpid(pid, nullptr, 0);
  }
  return (now_s() - t0) / n * 1e6;
}

double pass_ms(tavo_samples* s, int n) {
  tavo_samples_sample(s);
  const double t0 = now_s();
  for (int i = 0; i < n; ++i) tavo_samples_sample(s);
  return (now_s() - t0) / n * 1e3;
}

void cost() {
  constexpr int kForks = 3000, kPasses = 20, kRounds = 3;
  tavo_samples* plain = tavo_samples_init(TAVO_SAMPLE_ALL);
  double fork_without = 1e9, pass_without = 1e9;
  for (int r = 0; r < kRounds; ++r) {
    fork_without = std::min(fork_without, fork_exit_loop_us(kForks));
    pass_without = std::min(pass_without, pass_ms(plain, kPasses));
  }
  // From here on the exit watch runs for the whole process.
  tavo_samples* exits = tavo_samples_init(TAVO_SAMPLE_ALL | TAVO_SAMPLE_EXITS);
  double fork_with = 1e9, pass_with = 1e9;
  for (int r = 0; r < kRounds; ++r) {
    fork_with = std::min(fork_with, fork_exit_loop_us(kForks));
    pass_with = std::min(pass_with, pass_ms(exits, kPasses));
  }
  std::printf("cost (best of %d rounds), exit source %s:\n", kRounds, tavo_exit_source());
  std::printf("  fork+exit+wait   without %8.1f us   with %8.1f us   %+.1f %%\n", fork_without,
              fork_with, 100.0 * (fork_with - fork_without) / fork_without);
  std::printf("  steady pass      without %8.3f ms   with %8.3f ms   %+.1f %%\n", pass_without,
              pass_with, 100.0 * (pass_with - pass_without) / pass_without);
  tavo_samples_destroy(plain);
  tavo_samples_destroy(exits);
}

}  // namespace

int main(int argc, char** argv) {
  const double window = argc > 1 ? std::atof(argv[1]) : 10.0;
  // Cost first: the watch, once started, stays for the process.
  cost();
  conservation(window);
  return 0;
}
