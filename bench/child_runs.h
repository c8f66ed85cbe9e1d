// Children of the benchmarks: a body run in a private PID namespace with a
// /proc of its own (so that the host's other processes stay out of the
// listing), and whole commands run with their output discarded, their CPU
// time taken from wait4. Every wait is bounded.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <libgen.h>
#include <limits.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "bench_support.h"

namespace bench {

inline double timeval_ns(const timeval& tv) { return tv.tv_sec * 1e9 + tv.tv_usec * 1e3; }

// Sets RLIMIT_NOFILE; false (with errno) when the kernel refuses.
inline bool set_nofile(rlim_t soft, rlim_t hard) {
  rlimit lim = {soft, hard};
  return setrlimit(RLIMIT_NOFILE, &lim) == 0;
}

// Lifts RLIMIT_NOFILE, soft and hard, to at least `want` (never lowers it);
// returns the soft limit then in force.
inline rlim_t lift_nofile(rlim_t want) {
  rlimit lim;
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return 0;
  if (lim.rlim_max < want) lim.rlim_max = want;
  if (lim.rlim_cur < want) lim.rlim_cur = want;
  setrlimit(RLIMIT_NOFILE, &lim);
  getrlimit(RLIMIT_NOFILE, &lim);
  return lim.rlim_cur;
}

// Every pid of a namespace has one in each namespace above it, so the host's
// pid_max must leave room for `more` besides what runs already. Raises it
// (root) when it does not, and says so.
inline void make_room_for_pids(long more) {
  FILE* f = fopen("/proc/sys/kernel/pid_max", "r");
  long pid_max = 0;
  if (f == nullptr) return;
  if (fscanf(f, "%ld", &pid_max) != 1) pid_max = 0;
  fclose(f);
  long running = 0;
  if (DIR* d = opendir("/proc")) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] >= '1' && e->d_name[0] <= '9') ++running;
    closedir(d);
  }
  // Threads take pids too: keep a wide margin.
  const long need = running * 4 + more + 4096;
  if (pid_max == 0 || pid_max >= need) return;
  f = fopen("/proc/sys/kernel/pid_max", "w");
  bool raised = f != nullptr && fprintf(f, "%ld\n", need) > 0;
  if (f != nullptr && fclose(f) != 0) raised = false;
  printf("note: kernel.pid_max %ld leaves too little room for %ld more processes: %s\n", pid_max,
         more, raised ? "raised" : "could not raise it, the population may come up short");
}

// Waits for `pid` at most `seconds`; kills it (and `also`, when not 0) on
// overrun. Returns the wait status, or -1 when it overran.
inline int wait_bounded(pid_t pid, unsigned seconds, pid_t also = 0, rusage* ru = nullptr) {
  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  bool overran = false;
  if (pidfd >= 0) {
    pollfd p = {pidfd, POLLIN, 0};
    int r;
    do r = poll(&p, 1, static_cast<int>(seconds) * 1000);
    while (r < 0 && errno == EINTR);
    close(pidfd);
    if (r == 0) {
      overran = true;
      if (also != 0) kill(also, SIGKILL);
      kill(pid, SIGKILL);
    }
  }
  int status = 0;
  while (wait4(pid, &status, 0, ru) < 0 && errno == EINTR) {
  }
  return overran ? -1 : status;
}

// The tavostat to run: argv[index] when given, else the one built beside
// this benchmark (cli/tavostat of the same build tree). Says so when it is
// missing. False when the benchmark's own path cannot be read.
inline bool tavostat_path(int argc, char** argv, int index, char* out, size_t size) {
  char self[PATH_MAX] = {};
  if (readlink("/proc/self/exe", self, sizeof self - 1) <= 0) return false;
  if (argc > index)
    snprintf(out, size, "%s", argv[index]);
  else
    snprintf(out, size, "%s/../cli/tavostat", dirname(self));
  if (access(out, X_OK) != 0) printf("note: %s is missing: its figures will be 0\n", out);
  return true;
}

struct CommandRun {
  bool ok = false;    // ran to a zero exit status within its time
  double cpu_ns = 0;  // user + system, from wait4
  double wall_ns = 0;
};

// Runs argv (argv[0] looked up in PATH) with standard output and error on
// /dev/null and no descriptor of ours inherited. `nofile_soft` other than 0
// sets RLIMIT_NOFILE in the child first (the hard limit too, when
// `nofile_hard` is not 0), as `ulimit -n` would.
inline CommandRun run_command(const char* const* argv, unsigned timeout_s, rlim_t nofile_soft = 0,
                              rlim_t nofile_hard = 0) {
  CommandRun run;
  fflush(stdout);
  fflush(stderr);
  const double t0 = now_ns();
  pid_t pid = fork();
  if (pid < 0) return run;
  if (pid == 0) {
    int null_fd = open("/dev/null", O_RDWR);
    if (null_fd >= 0) {
      dup2(null_fd, STDIN_FILENO);
      dup2(null_fd, STDOUT_FILENO);
      dup2(null_fd, STDERR_FILENO);
    }
    syscall(SYS_close_range, 3u, ~0u, 0u);
    if (nofile_soft != 0) {
      rlimit lim;
      getrlimit(RLIMIT_NOFILE, &lim);
      lim.rlim_cur = nofile_soft;
      if (nofile_hard != 0) lim.rlim_max = nofile_hard;
      setrlimit(RLIMIT_NOFILE, &lim);
    }
    execvp(argv[0], const_cast<char* const*>(argv));
    _exit(127);
  }
  rusage ru;
  memset(&ru, 0, sizeof ru);
  int status = wait_bounded(pid, timeout_s, 0, &ru);
  run.wall_ns = now_ns() - t0;
  run.cpu_ns = timeval_ns(ru.ru_utime) + timeval_ns(ru.ru_stime);
  run.ok = status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return run;
}

// How a body ran: in a private PID namespace with its own /proc, or beside
// the host's processes when that could not be had.
enum class Isolation { kPrivatePidNamespace, kHost };

namespace detail {
constexpr int kNoNamespace = 111;  // the child could not have its own /proc

template <class Result, class Body>
[[noreturn]] void run_body(Body& body, Isolation how, int out_fd) {
  Result res{};
  body(how, &res);
  ssize_t n = write(out_fd, &res, sizeof res);
  fflush(stdout);
  fflush(stderr);
  _exit(n == static_cast<ssize_t>(sizeof res) ? 0 : 1);
}
}  // namespace detail

// Runs body(Isolation, Result*) in a child and copies its Result back. The
// child is the first process of a new PID namespace with /proc mounted
// afresh in a private mount namespace (root only); otherwise a plain child.
// Everything the body starts dies with it. False when the body failed or ran
// past `deadline_s` (then it is killed).
template <class Result, class Body>
bool run_in_child(Body body, unsigned deadline_s, Result* out) {
  static_assert(std::is_trivially_copyable_v<Result>);
  for (Isolation how : {Isolation::kPrivatePidNamespace, Isolation::kHost}) {
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) return false;
    fflush(stdout);
    fflush(stderr);
    pid_t outer = fork();
    if (outer < 0) {
      close(p[0]);
      close(p[1]);
      return false;
    }
    if (outer == 0) {
      close(p[0]);
      if (how == Isolation::kHost) detail::run_body<Result>(body, how, p[1]);
      if (unshare(CLONE_NEWPID | CLONE_NEWNS) != 0) _exit(detail::kNoNamespace);
      pid_t inner = fork();
      if (inner == 0) {
        // Dies with the outer child, which the parent may kill on overrun.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // Private first: the new /proc must never reach the host's mounts.
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)
          _exit(detail::kNoNamespace);
        detail::run_body<Result>(body, how, p[1]);
      }
      if (inner < 0) _exit(detail::kNoNamespace);
      int status = 0;
      while (waitpid(inner, &status, 0) < 0 && errno == EINTR) {
      }
      _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
    }
    close(p[1]);
    int status = wait_bounded(outer, deadline_s);
    if (status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == detail::kNoNamespace) {
      close(p[0]);
      continue;
    }
    // The body has written its result by now, or never will: read without waiting.
    fcntl(p[0], F_SETFL, O_NONBLOCK);
    ssize_t n = read(p[0], out, sizeof *out);
    close(p[0]);
    if (status == -1) fprintf(stderr, "note: a run overran its %u s and was killed\n", deadline_s);
    return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0 &&
           n == static_cast<ssize_t>(sizeof *out);
  }
  return false;
}

}  // namespace bench
