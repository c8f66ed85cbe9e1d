// Shared pieces of the benchmarks: a heap-allocation counter, a population of
// idle processes, and plain-C reads of the same kernel sources the library
// reads, as the floor to compare against.
#pragma once

#include <fcntl.h>
#include <linux/genetlink.h>
#include <linux/netlink.h>
#include <linux/taskstats.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace bench {

// Counted by the malloc interposer of alloc_counter.cc.
extern std::atomic<uint64_t> g_allocations;

inline double now_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1e9 + ts.tv_nsec;
}

// The command line of the pass benchmarks: [population [passes]].
struct PassArgs {
  int population = 2000;
  int passes = 15;
};
inline PassArgs pass_args(int argc, char** argv) {
  PassArgs a;
  if (argc > 1) a.population = atoi(argv[1]);
  if (argc > 2) a.passes = atoi(argv[2]);
  return a;
}

// Children that sleep until killed; killed and reaped on destruction. Lifts
// the process limit first, so that a large population can start.
class IdlePopulation {
 public:
  explicit IdlePopulation(int n) {
    rlimit nproc = {RLIM_INFINITY, RLIM_INFINITY};
    setrlimit(RLIMIT_NPROC, &nproc);
    pids_.reserve(n);
    for (int i = 0; i < n; ++i) {
      pid_t pid = fork();
      if (pid == 0) {
        for (;;) pause();
      }
      if (pid < 0) break;
      pids_.push_back(pid);
    }
  }
  ~IdlePopulation() {
    for (pid_t p : pids_) kill(p, SIGKILL);
    for (pid_t p : pids_) waitpid(p, nullptr, 0);
  }
  size_t size() const { return pids_.size(); }

 private:
  std::vector<pid_t> pids_;
};

inline size_t read_file_at(const char* path, char* buf, size_t size) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  ssize_t n = read(fd, buf, size);
  close(fd);
  return n > 0 ? static_cast<size_t>(n) : 0;
}

// The naive per-process read: open, read and close stat, status, io and
// schedstat, and readlink exe.
inline size_t naive_read(int pid) {
  char path[64];
  char buf[4096];
  size_t total = 0;
  static const char* const kFiles[] = {"stat", "status", "io", "schedstat"};
  for (const char* f : kFiles) {
    snprintf(path, sizeof path, "/proc/%d/%s", pid, f);
    total += read_file_at(path, buf, sizeof buf);
  }
  snprintf(path, sizeof path, "/proc/%d/exe", pid);
  ssize_t n = readlink(path, buf, sizeof buf);
  if (n > 0) total += static_cast<size_t>(n);
  return total;
}

// A plain taskstats client: one request, one reply, per pid.
class PlainTaskstats {
 public:
  PlainTaskstats() {
    fd_ = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_GENERIC);
    family_ = resolve_family();
  }
  ~PlainTaskstats() {
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return family_ != 0; }

  bool query(uint32_t tgid, taskstats* out) {
    struct {
      nlmsghdr nl;
      genlmsghdr genl;
      nlattr attr;
      uint32_t pid;
    } req;
    memset(&req, 0, sizeof req);
    req.nl.nlmsg_len = sizeof req;
    req.nl.nlmsg_type = family_;
    req.nl.nlmsg_flags = NLM_F_REQUEST;
    req.genl.cmd = TASKSTATS_CMD_GET;
    req.genl.version = 1;
    req.attr.nla_len = NLA_HDRLEN + sizeof(uint32_t);
    req.attr.nla_type = TASKSTATS_CMD_ATTR_TGID;
    req.pid = tgid;
    if (send(fd_, &req, sizeof req, 0) < 0) return false;
    alignas(8) char buf[2048];
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n < static_cast<ssize_t>(NLMSG_HDRLEN + GENL_HDRLEN)) return false;
    auto* nl = reinterpret_cast<nlmsghdr*>(buf);
    if (nl->nlmsg_type == NLMSG_ERROR) return false;
    // Walk AGGR_TGID -> STATS.
    char* p = buf + NLMSG_HDRLEN + GENL_HDRLEN;
    char* end = buf + n;
    while (p + NLA_HDRLEN <= end) {
      auto* a = reinterpret_cast<nlattr*>(p);
      if (a->nla_len < NLA_HDRLEN || p + a->nla_len > end) return false;
      if (a->nla_type == TASKSTATS_TYPE_AGGR_TGID) {
        p += NLA_HDRLEN;
        continue;
      }
      if (a->nla_type == TASKSTATS_TYPE_STATS) {
        size_t len = a->nla_len - NLA_HDRLEN;
        memset(out, 0, sizeof *out);
        memcpy(out, p + NLA_HDRLEN, len < sizeof *out ? len : sizeof *out);
        return true;
      }
      p += NLA_ALIGN(a->nla_len);
    }
    return false;
  }

 private:
  uint16_t resolve_family() {
    if (fd_ < 0) return 0;
    struct {
      nlmsghdr nl;
      genlmsghdr genl;
      char attr[64];
    } req;
    memset(&req, 0, sizeof req);
    auto* a = reinterpret_cast<nlattr*>(req.attr);
    a->nla_type = CTRL_ATTR_FAMILY_NAME;
    a->nla_len = NLA_HDRLEN + sizeof(TASKSTATS_GENL_NAME);
    memcpy(req.attr + NLA_HDRLEN, TASKSTATS_GENL_NAME, sizeof(TASKSTATS_GENL_NAME));
    req.nl.nlmsg_len = NLMSG_HDRLEN + GENL_HDRLEN + NLA_ALIGN(a->nla_len);
    req.nl.nlmsg_type = GENL_ID_CTRL;
    req.nl.nlmsg_flags = NLM_F_REQUEST;
    req.genl.cmd = CTRL_CMD_GETFAMILY;
    req.genl.version = 1;
    if (send(fd_, &req, req.nl.nlmsg_len, 0) < 0) return 0;
    alignas(8) char buf[4096];
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n < static_cast<ssize_t>(NLMSG_HDRLEN + GENL_HDRLEN)) return 0;
    char* p = buf + NLMSG_HDRLEN + GENL_HDRLEN;
    char* end = buf + n;
    while (p + NLA_HDRLEN <= end) {
      auto* at = reinterpret_cast<nlattr*>(p);
      if (at->nla_len < NLA_HDRLEN) return 0;
      if (at->nla_type == CTRL_ATTR_FAMILY_ID) {
        uint16_t id;
        memcpy(&id, p + NLA_HDRLEN, sizeof id);
        return id;
      }
      p += NLA_ALIGN(at->nla_len);
    }
    return 0;
  }

  int fd_ = -1;
  uint16_t family_ = 0;
};

// The naive pass: naive_read for each pid of /proc. Returns the bytes read,
// stores the number of processes.
inline size_t naive_pass(size_t* processes) {
  DIR* d = opendir("/proc");
  size_t total = 0;
  size_t n = 0;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    total += naive_read(atoi(e->d_name));
    ++n;
  }
  closedir(d);
  *processes = n;
  return total;
}

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace bench
