// The network group's cost on a loaded host: 10,000 established loopback
// connections held by a few processes, with and without churn (new short
// connections every second). Prints the time of a full query and of a pass's
// network step (query plus merge) beside `ss -tanpi` on the same sockets in
// the same run, and how many descriptors each query read. With "netns", each
// holder lives in a network namespace of its own and ss runs in each.
//
// Needs root. Run: netusage_bench [connections] [holders] [netns]
#include <arpa/inet.h>
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "tavosample.h"

namespace {

std::atomic<uint64_t> g_links{0};    // readlinkat calls: descriptors read
std::atomic<uint64_t> g_fd_dirs{0};  // fdopendir calls: descriptor directories listed

double now_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1e9 + ts.tv_nsec;
}

void raise_nofile(rlim_t want) {
  rlimit r;
  getrlimit(RLIMIT_NOFILE, &r);
  if (r.rlim_max < want) r.rlim_max = want;
  r.rlim_cur = want;
  if (setrlimit(RLIMIT_NOFILE, &r) != 0) {
    // Without CAP_SYS_RESOURCE the hard limit stands.
    getrlimit(RLIMIT_NOFILE, &r);
    r.rlim_cur = r.rlim_max;
    setrlimit(RLIMIT_NOFILE, &r);
  }
}

sockaddr_in loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  return a;
}

int listen_any(sockaddr_in* addr) {
  int l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  *addr = loopback(0);
  socklen_t len = sizeof *addr;
  if (bind(l, reinterpret_cast<sockaddr*>(addr), len) != 0 || listen(l, 4096) != 0 ||
      getsockname(l, reinterpret_cast<sockaddr*>(addr), &len) != 0) {
    std::perror("listen");
    _exit(1);
  }
  return l;
}

// A network namespace of the caller's own, loopback up.
void enter_own_netns() {
  if (unshare(CLONE_NEWNET) != 0) {
    std::perror("unshare");
    _exit(6);
  }
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq ifr{};
  std::strcpy(ifr.ifr_name, "lo");
  ioctl(fd, SIOCGIFFLAGS, &ifr);
  ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
  if (ioctl(fd, SIOCSIFFLAGS, &ifr) != 0) _exit(6);
  close(fd);
}

// Makes `n` connections to itself, keeps both ends, tells the parent, and
// sleeps until killed.
pid_t start_holder(int n, int ready_fd, bool own_netns) {
  pid_t pid = fork();
  if (pid != 0) return pid;
  if (own_netns) enter_own_netns();
  raise_nofile(static_cast<rlim_t>(2 * n + 64));
  sockaddr_in addr;
  int l = listen_any(&addr);
  for (int i = 0; i < n; ++i) {
    int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) _exit(2);
    int s = accept(l, nullptr, nullptr);
    if (s < 0) _exit(3);
    char b = 'x';
    if (write(c, &b, 1) != 1 || read(s, &b, 1) != 1) _exit(4);
  }
  char ok = 'k';
  if (write(ready_fd, &ok, 1) != 1) _exit(5);
  for (;;) pause();
}

// Every 10 ms: a new connection that moves a little data; connections older
// than about a second are closed.
pid_t start_churn() {
  pid_t pid = fork();
  if (pid != 0) return pid;
  sockaddr_in addr;
  int l = listen_any(&addr);
  std::deque<std::pair<int, int>> open;
  char buf[1000] = {};
  for (;;) {
    int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      int s = accept(l, nullptr, nullptr);
      if (write(c, buf, sizeof buf) > 0 && s >= 0) {
        ssize_t r = read(s, buf, sizeof buf);
        (void)r;
      }
      open.emplace_back(c, s);
    } else {
      close(c);
    }
    while (open.size() > 100) {
      close(open.front().first);
      close(open.front().second);
      open.pop_front();
    }
    usleep(10'000);
  }
}

// Namespaces that ss is run in, one after the other: the holders'; empty
// for the caller's own.
std::vector<pid_t> g_ss_namespaces;

double run_ss_once(pid_t in_netns_of) {
  double t0 = now_ns();
  pid_t pid = fork();
  if (pid == 0) {
    if (in_netns_of > 0) {
      char path[64];
      std::snprintf(path, sizeof path, "/proc/%d/ns/net", in_netns_of);
      int ns = open(path, O_RDONLY | O_CLOEXEC);
      if (ns < 0 || setns(ns, CLONE_NEWNET) != 0) _exit(126);
    }
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    execlp("ss", "ss", "-tanpi", static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return (now_ns() - t0) / 1e6;
}

double run_ss_ms() {
  if (g_ss_namespaces.empty()) return run_ss_once(0);
  double sum = 0;
  for (pid_t p : g_ss_namespaces) {
    double t = run_ss_once(p);
    if (t < 0) return -1;
    sum += t;
  }
  return sum;
}

std::vector<tavo_task_sample> records_of_all_processes() {
  std::vector<int32_t> pids;
  DIR* d = opendir("/proc");
  while (dirent* e = readdir(d)) {
    int pid = atoi(e->d_name);
    if (pid > 0) pids.push_back(pid);
  }
  closedir(d);
  std::sort(pids.begin(), pids.end());
  std::vector<tavo_task_sample> recs(pids.size());
  for (size_t i = 0; i < pids.size(); ++i) {
    std::memset(&recs[i], 0, sizeof recs[i]);
    recs[i].pid = pids[i];
  }
  return recs;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

struct Round {
  double query_ms, step_ms, ss_ms;
  double links_per_query, dirs_per_query;
};

// `rounds` queries spaced `gap_us` apart, each followed by a pass's network
// step; then ss three times.
Round measure(int rounds, useconds_t gap_us) {
  std::vector<double> q, s;
  uint64_t links0 = g_links, dirs0 = g_fd_dirs;
  for (int i = 0; i < rounds; ++i) {
    usleep(gap_us);
    double t0 = now_ns();
    get_network_usage(nullptr, 0);
    q.push_back((now_ns() - t0) / 1e6);
    std::vector<tavo_task_sample> recs = records_of_all_processes();
    usleep(gap_us);
    t0 = now_ns();
    get_network_usage(recs.data(), static_cast<int32_t>(recs.size()));
    s.push_back((now_ns() - t0) / 1e6);
  }
  Round r{};
  r.query_ms = median(q);
  r.step_ms = median(s);
  r.links_per_query = static_cast<double>(g_links - links0) / (2.0 * rounds);
  r.dirs_per_query = static_cast<double>(g_fd_dirs - dirs0) / (2.0 * rounds);
  std::vector<double> ss;
  for (int i = 0; i < 3; ++i) ss.push_back(run_ss_ms());
  r.ss_ms = median(ss);
  return r;
}

void print(const char* name, const Round& r, int sockets) {
  std::printf(
      "%-14s full query %8.2f ms (%5.2f us/socket)  network step %8.2f ms  "
      "ss -tanpi %8.2f ms  query/ss %.3f  descriptors read/query %8.1f  "
      "fd dirs listed/query %6.1f\n",
      name, r.query_ms, r.query_ms * 1e3 / sockets, r.step_ms, r.ss_ms,
      r.ss_ms > 0 ? r.query_ms / r.ss_ms : 0.0, r.links_per_query, r.dirs_per_query);
}

}  // namespace

// Counted here, forwarded to the C library: the library's calls bind to
// these first.
extern "C" __attribute__((visibility("default"))) ssize_t readlinkat(int dirfd, const char* path,
                                                                     char* buf, size_t size) {
  using fn_t = ssize_t (*)(int, const char*, char*, size_t);
  static fn_t real = reinterpret_cast<fn_t>(dlsym(RTLD_NEXT, "readlinkat"));
  g_links.fetch_add(1, std::memory_order_relaxed);
  return real(dirfd, path, buf, size);
}

extern "C" __attribute__((visibility("default"))) DIR* fdopendir(int fd) {
  using fn_t = DIR* (*)(int);
  static fn_t real = reinterpret_cast<fn_t>(dlsym(RTLD_NEXT, "fdopendir"));
  g_fd_dirs.fetch_add(1, std::memory_order_relaxed);
  return real(fd);
}

// Descriptors every process has open, as /proc lists them.
size_t count_open_descriptors() {
  size_t n = 0;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return 0;
  while (dirent* e = readdir(proc)) {
    if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
    const std::string dir = std::string("/proc/") + e->d_name + "/fd";
    DIR* fds = opendir(dir.c_str());
    if (fds == nullptr) continue;
    while (dirent* f = readdir(fds)) n += f->d_name[0] != '.';
    closedir(fds);
  }
  closedir(proc);
  return n;
}

int main(int argc, char** argv) {
  if (geteuid() != 0) {
    std::fprintf(stderr, "netusage_bench: needs root\n");
    return 1;
  }
  const int connections = argc > 1 ? std::atoi(argv[1]) : 10'000;
  const int holders = argc > 2 ? std::atoi(argv[2]) : 4;
  const bool own_netns = argc > 3 && std::strcmp(argv[3], "netns") == 0;
  raise_nofile(static_cast<rlim_t>(4 * connections + 1024));

  int ready[2];
  if (pipe(ready) != 0) return 1;
  std::vector<pid_t> children;
  for (int h = 0; h < holders; ++h)
    children.push_back(start_holder(connections / holders, ready[1], own_netns));
  if (own_netns) g_ss_namespaces = children;
  for (int h = 0; h < holders; ++h) {
    char c;
    if (read(ready[0], &c, 1) != 1) return 1;
  }
  const int sockets = 2 * (connections / holders) * holders;
  std::printf(
      "population: %d established loopback connections (%d TCP sockets) in %d processes%s\n",
      connections / holders * holders, sockets, holders,
      own_netns ? ", each in a network namespace of its own (ss run in each, times summed)" : "");

  double t0 = now_ns();
  network_usage_init();
  std::printf(
      "start-up (first query, every descriptor read): %.2f ms, %llu descriptors read; "
      "source %s\n",
      (now_ns() - t0) / 1e6, static_cast<unsigned long long>(g_links.load()),
      tavo_network_source());

  // Sockets that no process here holds are looked for once, by the lookup
  // that read every process.
  for (int i = 0; i < 3; ++i) get_network_usage(nullptr, 0);
  const size_t open_now = count_open_descriptors();
  std::printf(
      "start-up and 3 more queries: %llu descriptors read, %zu open on the machine: "
      "%.2f reads per descriptor\n",
      static_cast<unsigned long long>(g_links.load()), open_now,
      open_now > 0 ? static_cast<double>(g_links.load()) / static_cast<double>(open_now) : 0.0);
  print("steady", measure(10, 200'000), sockets);
  children.push_back(start_churn());
  usleep(1'000'000);
  print("churn", measure(10, 500'000), sockets);

  for (pid_t pid : children) kill(pid, SIGKILL);
  for (pid_t pid : children) waitpid(pid, nullptr, 0);
  return 0;
}
