// Children of a test with known behaviour, for tests on the real kernel.
// Header-only so that tests of the public interface can use it too.
#pragma once

#include <fcntl.h>
#include <linux/sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

namespace tavo::testing {

// fork(), onto the free pid `pid` (clone3 with set_tid: needs CAP_SYS_ADMIN):
// 0 in the child, `pid` in the parent, -1 with errno when it cannot be placed.
inline pid_t fork_at(pid_t pid) {
  clone_args args;
  std::memset(&args, 0, sizeof args);
  pid_t tid[1] = {pid};
  args.set_tid = reinterpret_cast<uintptr_t>(tid);
  args.set_tid_size = 1;
  args.exit_signal = SIGCHLD;
  return static_cast<pid_t>(syscall(SYS_clone3, &args, sizeof args));
}

// A forked child running `body`, killed and reaped when this goes away. The
// child can be told to go on (`go`) and says it is done through a pipe.
class Child {
 public:
  explicit Child(std::function<void(Child&)> body) : Child(0, std::move(body)) {}
  // On the free pid `at` (fork_at), or anywhere for 0; pid() is -1 when `at`
  // is taken.
  Child(pid_t at, std::function<void(Child&)> body) {
    int to_child[2];
    int to_parent[2];
    if (pipe2(to_child, O_CLOEXEC) != 0 || pipe2(to_parent, O_CLOEXEC) != 0) std::abort();
    pid_ = at > 0 ? fork_at(at) : fork();
    if (pid_ == 0) {
      close(to_child[1]);
      close(to_parent[0]);
      in_ = to_child[0];
      out_ = to_parent[1];
      body(*this);
      _exit(0);
    }
    close(to_child[0]);
    close(to_parent[1]);
    out_ = to_child[1];
    in_ = to_parent[0];
  }
  ~Child() {
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    close(in_);
    close(out_);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  // Parent: the end the child signals on, for poll.
  int in_fd() const { return in_; }
  // Either side: send one byte, or wait for one (false on end of file).
  void signal() { (void)!write(out_, "x", 1); }
  bool wait() {
    char c;
    return read(in_, &c, 1) == 1;
  }
  // Parent: wait for the child to exit and reap it; its exit status.
  int reap() {
    int status = 0;
    waitpid(pid_, &status, 0);
    reaped_ = true;
    return status;
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  bool reaped_ = false;
};

// Burns CPU in this thread until it has used `ns` of CPU time.
inline void burn_cpu_ns(long long ns) {
  timespec t;
  volatile unsigned long spin = 0;
  for (;;) {
    for (int i = 0; i < 10000; ++i) spin = spin + 1;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    if (t.tv_sec * 1000000000LL + t.tv_nsec >= ns) return;
  }
}

// Polls `done` until it holds, for at most `bound_ms` of wall time; whether
// it came to hold. The bound only turns a hang into a failure: it is far
// above what a loaded machine takes, so no test depends on its length.
template <typename Pred>
bool wait_until(Pred done, long bound_ms = 30'000) {
  timespec start, now;
  clock_gettime(CLOCK_MONOTONIC, &start);
  for (;;) {
    if (done()) return true;
    clock_gettime(CLOCK_MONOTONIC, &now);
    if ((now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1'000'000 > bound_ms)
      return false;
    usleep(1000);
  }
}

// Whether `pid` runs `exe` and has gone to sleep in it: the exec is then
// over. The link alone changes partway through an exec, before the kernel
// sends its exec notice; a process asleep in its new program has passed both.
inline bool asleep_in(pid_t pid, const std::string& exe) {
  char link[4096];
  const std::string dir = "/proc/" + std::to_string(pid);
  ssize_t n = readlink((dir + "/exe").c_str(), link, sizeof link);
  if (n <= 0 || std::string(link, static_cast<size_t>(n)) != exe) return false;
  char stat[512];
  int fd = open((dir + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  ssize_t m = read(fd, stat, sizeof stat - 1);
  close(fd);
  if (m <= 0) return false;
  stat[m] = '\0';
  const char* close_paren = std::strrchr(stat, ')');
  return close_paren != nullptr && close_paren[1] == ' ' && close_paren[2] == 'S';
}

inline void sleep_forever() {
  for (;;) pause();
}

inline bool is_root() { return geteuid() == 0; }


}  // namespace tavo::testing
