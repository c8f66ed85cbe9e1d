// The CPU use of tavostat's live screen at a 1 s interval on a population of
// idle processes, beside top -d 1, both on pseudo-terminals of the same size
// at the same time, for the same seconds, each quit with its q key. Two
// figures each: the steady state (CPU from /proc/PID/stat over `seconds`
// after a warm-up of 3 s, which leaves out the start: the tool loads its
// BPF programs and reads the kernel's BTF then) and the whole run (wait4).
//
//   live_screen_cpu_bench [population [seconds [tavostat]]]
#include <fcntl.h>
#include <libgen.h>
#include <limits.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bench_support.h"
#include "child_runs.h"

namespace {

struct Use {
  double steady_cpu_s = 0;  // from /proc over the steady window
  double steady_wall_s = 0;
  double cpu_s = 0;
  double wall_s = 0;
  size_t bytes = 0;  // drawn on the terminal
  bool ok = false;   // quit by q within its time
};

struct Size {
  unsigned short columns, rows;
};
constexpr Size kSizes[] = {{80, 24}, {200, 50}};
constexpr size_t kSizeCount = sizeof kSizes / sizeof kSizes[0];

struct Result {
  int started = 0;
  bool isolated = false;
  Use tavostat[kSizeCount], top[kSizeCount];
};

struct Screen {
  pid_t pid = -1;
  int master = -1;
  double t0 = 0;
};

Screen start(const char* const* argv, Size size) {
  Screen s;
  winsize ws{};
  ws.ws_col = size.columns;
  ws.ws_row = size.rows;
  fflush(stdout);
  s.t0 = bench::now_ns();
  s.pid = forkpty(&s.master, nullptr, nullptr, &ws);
  if (s.pid == 0) {
    setenv("TERM", "xterm", 1);
    execvp(argv[0], const_cast<char* const*>(argv));
    _exit(127);
  }
  return s;
}

// Drains both terminals for `seconds`, so that neither waits on its output.
void drain(Screen* screens, size_t n, double seconds, Use* uses) {
  const double until = bench::now_ns() + seconds * 1e9;
  char buf[65536];
  for (;;) {
    const double left_ms = (until - bench::now_ns()) / 1e6;
    if (left_ms <= 0) break;
    pollfd fds[2];
    for (size_t i = 0; i < n; ++i) fds[i] = {screens[i].master, POLLIN, 0};
    if (poll(fds, n, static_cast<int>(left_ms) + 1) <= 0) continue;
    for (size_t i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      ssize_t got = read(screens[i].master, buf, sizeof buf);
      if (got > 0) uses[i].bytes += static_cast<size_t>(got);
    }
  }
}

// utime + stime of `pid` from /proc, in seconds; 0 when it cannot be read.
double proc_cpu_s(pid_t pid) {
  char path[64], buf[4096];
  snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  size_t n = bench::read_file_at(path, buf, sizeof buf - 1);
  buf[n] = '\0';
  const char* p = strrchr(buf, ')');
  if (p == nullptr) return 0;
  unsigned long long utime = 0, stime = 0;
  // Fields 3 to 13 skipped, then utime and stime.
  if (sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime, &stime) != 2)
    return 0;
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

Use quit(Screen& s, Use u) {
  (void)!write(s.master, "q", 1);
  // Keep reading while it leaves, so that its last writes do not block.
  char buf[65536];
  const double until = bench::now_ns() + 10e9;
  int status = -1;
  rusage ru{};
  for (;;) {
    pid_t done = wait4(s.pid, &status, WNOHANG, &ru);
    if (done == s.pid) break;
    if (bench::now_ns() > until) {
      kill(s.pid, SIGKILL);
      wait4(s.pid, &status, 0, &ru);
      status = -1;
      break;
    }
    pollfd fd = {s.master, POLLIN, 0};
    if (poll(&fd, 1, 20) > 0 && read(s.master, buf, sizeof buf) <= 0) poll(nullptr, 0, 20);
  }
  u.wall_s = (bench::now_ns() - s.t0) / 1e9;
  u.cpu_s = (bench::timeval_ns(ru.ru_utime) + bench::timeval_ns(ru.ru_stime)) / 1e9;
  u.ok = status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  close(s.master);
  return u;
}

constexpr double kWarmUpSeconds = 3;

double percent(const Use& u) { return u.wall_s > 0 ? 100.0 * u.cpu_s / u.wall_s : 0; }
double steady(const Use& u) {
  return u.steady_wall_s > 0 ? 100.0 * u.steady_cpu_s / u.steady_wall_s : 0;
}

void print(const Result& r, int seconds) {
  if (r.started == 0) return;
  printf("\npopulation: %d idle processes%s; both on pseudo-terminals at once, quit by q\n",
         r.started,
         r.isolated ? " in a private PID namespace (the library reads /proc)"
                    : " beside the host's (the library's BPF task iterator)");
  printf("CPU use, percent of one CPU: steady (/proc, %d s after %.0f s) and whole run (wait4)\n",
         seconds, kWarmUpSeconds);
  printf("%-9s %-8s %26s %26s %7s\n", "terminal", "", "tavostat live screen, 1 s", "top -d 1",
         "ratio");
  for (size_t k = 0; k < kSizeCount; ++k) {
    const Use& t = r.tavostat[k];
    const Use& p = r.top[k];
    printf("%3ux%-5u %-8s %8.2f %% (%5.2f s CPU)     %8.2f %% (%5.2f s CPU)     %7.2f\n",
           kSizes[k].columns, kSizes[k].rows, "steady", steady(t), t.steady_cpu_s, steady(p),
           p.steady_cpu_s, steady(p) > 0 ? steady(t) / steady(p) : 0.0);
    printf("%9s %-8s %8.2f %% (%5.2f s CPU)     %8.2f %% (%5.2f s CPU)     %7.2f%s\n", "", "whole",
           percent(t), t.cpu_s, percent(p), p.cpu_s, percent(p) > 0 ? percent(t) / percent(p) : 0.0,
           t.ok && p.ok ? "" : "  (one did not quit cleanly)");
    printf("%9s %-8s %17zu bytes drawn %17zu bytes drawn\n", "", "", t.bytes, p.bytes);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int population = argc > 1 ? atoi(argv[1]) : 2000;
  const int seconds = argc > 2 ? std::max(2, atoi(argv[2])) : 10;
  char tavostat[PATH_MAX + 32];
  if (!bench::tavostat_path(argc, argv, 3, tavostat, sizeof tavostat)) return 1;
  const char* const stat_argv[] = {tavostat, "-q", "1", nullptr};
  const char* const top_argv[] = {"top", "-d", "1", nullptr};

  bench::make_room_for_pids(population);
  auto body = [&](bench::Isolation how, Result* r) {
    r->isolated = how == bench::Isolation::kPrivatePidNamespace;
    bench::IdlePopulation idle(population);
    r->started = static_cast<int>(idle.size());
    for (size_t k = 0; k < kSizeCount; ++k) {
      Screen screens[2] = {start(stat_argv, kSizes[k]), start(top_argv, kSizes[k])};
      Use uses[2];
      drain(screens, 2, kWarmUpSeconds, uses);
      double cpu0[2], t0 = bench::now_ns();
      for (int i = 0; i < 2; ++i) cpu0[i] = proc_cpu_s(screens[i].pid);
      drain(screens, 2, seconds, uses);
      const double window = (bench::now_ns() - t0) / 1e9;
      for (int i = 0; i < 2; ++i) {
        uses[i].steady_cpu_s = proc_cpu_s(screens[i].pid) - cpu0[i];
        uses[i].steady_wall_s = window;
      }
      r->tavostat[k] = quit(screens[0], uses[0]);
      r->top[k] = quit(screens[1], uses[1]);
    }
  };
  // In a PID namespace of its own the library cannot use the BPF task
  // iterator (it needs the initial namespaces) and reads /proc, as top does;
  // beside the host's processes it uses the iterator.
  Result isolated;
  const unsigned deadline = static_cast<unsigned>(seconds + 40) * kSizeCount + 60;
  if (!bench::run_in_child<Result>(body, deadline, &isolated)) {
    printf("the isolated run did not finish: no figures\n");
    isolated = Result{};
  }
  Result host;
  body(bench::Isolation::kHost, &host);
  for (const Result* r : {&isolated, &host}) print(*r, seconds);
  printf("goal: ratio at most 0.70\n");
  return 0;
}
