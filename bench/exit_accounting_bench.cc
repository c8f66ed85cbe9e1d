// Exit accounting, in figures: conservation of CPU time over a window of
// short-lived processes (live growth plus exited growth against the
// machine's busy time from /proc/stat, beside the plain pass difference, and
// the parts of what remains), and its cost to a fork+exit loop and to a
// steady pass. Run it once as is and once with TAVO_NO_BPF=1 for the /proc
// source (taskstats).
//
//   exit_accounting_bench [window_s [rounds]]
//
// The cost is measured in rounds that alternate with and without exit
// accounting, each in a fresh sampling process (the watch, once started,
// stays for its process), so that the load of the machine falls on both
// alike; the fork loop runs in this process, which never samples, as any
// other program on the machine would.
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <unordered_set>
#include <vector>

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

// The cpu line of /proc/stat, in seconds.
struct MachineCpu {
  double tasks = 0;     // user + nice + system (guest time is inside user)
  double irq = 0;       // irq + softirq: ticks that found an interrupt running
  double steal = 0;     // taken by the hypervisor: no process of ours ran
  double busy() const { return tasks + irq + steal; }
};

MachineCpu machine_cpu() {
  MachineCpu m;
  FILE* f = std::fopen("/proc/stat", "r");
  if (f == nullptr) return m;
  unsigned long long v[8] = {};
  int n = std::fscanf(f, "cpu %llu %llu %llu %llu %llu %llu %llu %llu", &v[0], &v[1], &v[2],
                      &v[3], &v[4], &v[5], &v[6], &v[7]);
  std::fclose(f);
  if (n < 8) return m;
  const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  m.tasks = static_cast<double>(v[0] + v[1] + v[2]) / ticks;
  m.irq = static_cast<double>(v[5] + v[6]) / ticks;
  m.steal = static_cast<double>(v[7]) / ticks;
  return m;
}

double cpu_of(const tavo_task_sample& r) {
  return static_cast<double>(r.power.total_user + r.power.total_system) / 1e9;
}

bool listed(const tavo_samples* s, int32_t pid) {
  for (int32_t i = 0; i < s->num_tasks; ++i)
    if (s->tasks[i].pid == pid) return true;
  return false;
}

double children_cpu_s() {
  rusage ru;
  getrusage(RUSAGE_CHILDREN, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Where the per-process growth of a window went.
struct Parts {
  double kernel = 0;        // pid 0: the kernel threads
  double live_seen = 0;     // processes both passes listed
  double live_new = 0;      // born within the interval: counted from zero
  double exited_seen = 0;   // exited, from their last listed counters
  double exited_unseen = 0; // lived and died between two passes
  double children = 0;      // of which the workload's own processes
  double plain = 0;         // what a plain pass difference sees
  double total() const { return kernel + live_seen + live_new + exited_seen + exited_unseen; }
};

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
  std::unordered_set<int32_t> kids;
  tavo_samples_sample(sets[0]);
  const double children0 = children_cpu_s();
  const MachineCpu m0 = machine_cpu();
  const double start = now_s();
  double next_pass = start + 1.0, next_fork = start, last_pass = start;
  Parts p;
  int spawned = 0, pass = 0, children = 0;
  for (;;) {
    const double t = now_s();
    if (t >= next_pass || t - start >= window_s) {
      tavo_samples* now = sets[(pass + 1) % 2];
      tavo_samples* before = sets[pass % 2];
      tavo_samples_sample(now);
      const double pass_t = now_s();
      const uint64_t interval_ns = static_cast<uint64_t>((pass_t - last_pass) * 1e9);
      last_pass = pass_t;
      tavo_samples_delta(now, before, live);
      tavo_samples_exited_delta(now, before, ended);
      for (int32_t i = 0; i < live->num_tasks; ++i) {
        const tavo_task_sample& r = live->tasks[i];
        const double c = cpu_of(r);
        p.plain += c;
        if (r.pid == 0) p.kernel += c;
        else if (now->tasks[i].age < interval_ns && !listed(before, r.pid)) p.live_new += c;
        else p.live_seen += c;
        if (kids.count(r.pid)) p.children += c;
      }
      for (int32_t i = 0; i < ended->num_tasks; ++i) {
        const tavo_task_sample& r = ended->tasks[i];
        const double c = cpu_of(r);
        (listed(before, r.pid) ? p.exited_seen : p.exited_unseen) += c;
        if (kids.count(r.pid)) p.children += c;
      }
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
      if (pid > 0) ++spawned, ++children, kids.insert(pid);
      next_fork += 1.0 / 200;
    }
    while (children > 0 && waitpid(-1, nullptr, WNOHANG) > 0) --children;
    usleep(500);
  }
  const MachineCpu m1 = machine_cpu();
  while (children > 0 && wait(nullptr) > 0) --children;
  const double kids_used = children_cpu_s() - children0;
  const MachineCpu m{m1.tasks - m0.tasks, m1.irq - m0.irq, m1.steal - m0.steal};
  const double busy = m.busy(), sum = p.total();
  auto pct = [](double x, double of) { return of > 0 ? 100.0 * x / of : 0.0; };
  std::printf("conservation over %.0f s, %d processes (%.0f/s), exit source %s:\n", window_s,
              spawned, spawned / window_s, tavo_exit_source());
  std::printf("  machine busy (/proc/stat)          %8.3f s\n", busy);
  std::printf("    of which user+nice+system        %8.3f s\n", m.tasks);
  std::printf("    of which irq+softirq             %8.3f s\n", m.irq);
  std::printf("    of which steal                   %8.3f s\n", m.steal);
  std::printf("  live + exited growth               %8.3f s  (%+.1f %% of busy, %+.1f %% of "
              "user+nice+system)\n",
              sum, pct(sum - busy, busy), pct(sum - m.tasks, m.tasks));
  std::printf("  plain pass difference (live only)  %8.3f s  (%+.1f %% of busy, %+.1f %% of "
              "user+nice+system)\n",
              p.plain, pct(p.plain - busy, busy), pct(p.plain - m.tasks, m.tasks));
  std::printf("  parts: kernel threads (pid 0)      %8.3f s\n", p.kernel);
  std::printf("         live, listed before         %8.3f s\n", p.live_seen);
  std::printf("         live, born in the interval  %8.3f s\n", p.live_new);
  std::printf("         exited, listed before       %8.3f s\n", p.exited_seen);
  std::printf("         exited, never listed        %8.3f s\n", p.exited_unseen);
  std::printf("  the workload's processes: rusage   %8.3f s, counted %8.3f s  (%+.1f %%)\n",
              kids_used, p.children, pct(p.children - kids_used, kids_used));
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
  const double t0 = now_s();
  for (int i = 0; i < n; ++i) tavo_samples_sample(s);
  return (now_s() - t0) / n * 1e3;
}

// A sampling process with or without exit accounting: ready once it has a
// set, a pass a second while told nothing, then the steady passes timed
// when told. Writes that figure (ms) to `out`.
void sampler(bool exits, int cmd, int out) {
  constexpr int kPasses = 20;
  tavo_samples* s = tavo_samples_init(TAVO_SAMPLE_ALL | (exits ? TAVO_SAMPLE_EXITS : 0));
  if (s == nullptr) _exit(1);
  for (int i = 0; i < 3; ++i) tavo_samples_sample(s);
  char c = 0;
  if (write(out, &c, 1) != 1) _exit(1);
  pollfd pfd{cmd, POLLIN, 0};
  while (poll(&pfd, 1, 1000) == 0) tavo_samples_sample(s);
  const double ms = pass_ms(s, kPasses);
  if (write(out, &ms, sizeof ms) != sizeof ms) _exit(1);
  tavo_samples_destroy(s);
  _exit(0);
}

struct Round {
  double fork_us = 0, pass_ms = 0;
};

bool round_of(bool exits, int forks, Round* r) {
  int cmd[2], out[2];
  if (pipe(cmd) != 0 || pipe(out) != 0) return false;
  pid_t pid = fork();
  if (pid == 0) {
    close(cmd[1]);
    close(out[0]);
    sampler(exits, cmd[0], out[1]);
  }
  close(cmd[0]);
  close(out[1]);
  char c;
  bool ok = pid > 0 && read(out[0], &c, 1) == 1;
  if (ok) r->fork_us = fork_exit_loop_us(forks);
  if (ok) ok = write(cmd[1], &c, 1) == 1 && read(out[0], &r->pass_ms, sizeof r->pass_ms) ==
                                                  static_cast<ssize_t>(sizeof r->pass_ms);
  close(cmd[1]);
  close(out[0]);
  if (pid > 0) waitpid(pid, nullptr, 0);
  return ok;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

void cost(int rounds) {
  constexpr int kForks = 2000;
  std::vector<double> fork_without, fork_with, pass_without, pass_with;
  for (int r = 0; r < rounds; ++r) {
    // Alternating which goes first, so that neither always follows the other.
    for (int k = 0; k < 2; ++k) {
      const bool exits = (r + k) % 2 == 1;
      Round one;
      if (!round_of(exits, kForks, &one)) {
        std::fprintf(stderr, "a sampling round failed (needs root)\n");
        std::exit(1);
      }
      (exits ? fork_with : fork_without).push_back(one.fork_us);
      (exits ? pass_with : pass_without).push_back(one.pass_ms);
    }
  }
  // The watch's source, as a sampler with exits would have it.
  tavo_samples* probe = tavo_samples_init(TAVO_SAMPLE_CPU | TAVO_SAMPLE_EXITS);
  std::printf("cost (median of %d interleaved rounds), exit source %s:\n", rounds,
              tavo_exit_source());
  tavo_samples_destroy(probe);
  const double fw = median(fork_without), fx = median(fork_with);
  const double pw = median(pass_without), px = median(pass_with);
  std::printf("  fork+exit+wait   without %8.1f us   with %8.1f us   %+.1f %%\n", fw, fx,
              100.0 * (fx - fw) / fw);
  std::printf("  steady pass      without %8.3f ms   with %8.3f ms   %+.1f %%\n", pw, px,
              100.0 * (px - pw) / pw);
  std::printf("  rounds (fork us without/with, pass ms without/with):");
  for (size_t i = 0; i < fork_with.size(); ++i)
    std::printf(" %.0f/%.0f %.2f/%.2f", fork_without[i], fork_with[i], pass_without[i],
                pass_with[i]);
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  const double window = argc > 1 ? std::atof(argv[1]) : 10.0;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  // Cost first: its fork loop runs in a process that has not sampled.
  cost(rounds > 0 ? rounds : 1);
  conservation(window);
  return 0;
}
