// Shared pieces of the benchmarks: a heap-allocation counter, a population of
// idle processes, and plain-C reads of the same kernel sources the library
// reads, as the floor to compare against.
#pragma once

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/genetlink.h>
#include <linux/netlink.h>
#include <linux/taskstats.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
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

// Children that sleep until killed; killed and reaped on destruction, or
// when their parent dies. Lifts the process limit first, so that a large
// population can start.
class IdlePopulation {
 public:
  explicit IdlePopulation(int n) {
    rlimit nproc = {RLIM_INFINITY, RLIM_INFINITY};
    setrlimit(RLIMIT_NPROC, &nproc);
    pids_.reserve(n);
    const pid_t parent = getpid();
    for (int i = 0; i < n; ++i) {
      pid_t pid = fork();
      if (pid == 0) {
        // Never outlives a benchmark that was killed or crashed.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) _exit(0);
        for (;;) pause();
      }
      if (pid < 0) {
        fork_errno_ = errno;
        break;
      }
      pids_.push_back(pid);
    }
  }
  ~IdlePopulation() {
    for (pid_t p : pids_) kill(p, SIGKILL);
    for (pid_t p : pids_) waitpid(p, nullptr, 0);
  }
  size_t size() const { return pids_.size(); }
  // Why the population came up short; 0 when it did not.
  int fork_errno() const { return fork_errno_; }

 private:
  std::vector<pid_t> pids_;
  int fork_errno_ = 0;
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

// A plain taskstats client: query() asks one pid and waits for its reply;
// query_batch() sends a chunk of requests in one datagram before reading any
// reply, as a client that samples many processes at once would.
class PlainTaskstats {
 public:
  static constexpr size_t kChunk = 64;

  PlainTaskstats() {
    fd_ = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_GENERIC);
    if (fd_ >= 0) {
      int rcvbuf = static_cast<int>(kChunk * kReplyBytes * 4);
      if (setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &rcvbuf, sizeof rcvbuf) != 0)
        setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
      // A lost reply must cost a bounded wait, never a hang.
      timeval tv{2, 0};
      setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    family_ = resolve_family();
  }
  ~PlainTaskstats() {
    if (fd_ >= 0) close(fd_);
  }
  PlainTaskstats(const PlainTaskstats&) = delete;
  PlainTaskstats& operator=(const PlainTaskstats&) = delete;
  bool ok() const { return family_ != 0; }

  bool query(uint32_t tgid, taskstats* out) {
    Request req;
    fill_request(&req, tgid, 0);
    if (send(fd_, &req, sizeof req, 0) < 0) return false;
    alignas(8) char buf[kReplyBytes];
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n < static_cast<ssize_t>(NLMSG_HDRLEN + GENL_HDRLEN)) return false;
    const char* st = reply_stats(buf, static_cast<size_t>(n));
    if (st == nullptr) return false;
    memcpy(out, st, sizeof *out);
    return true;
  }

  // Asks for tgids[0..n) in chunks of kChunk requests per send, reading the
  // replies of a chunk with recvmmsg. Returns how many replies held stats;
  // *sink gathers a counter of each so that nothing is optimised away.
  size_t query_batch(const uint32_t* tgids, size_t n, uint64_t* sink) {
    size_t answered = 0;
    for (size_t at = 0; at < n; at += kChunk) {
      const size_t len = std::min(kChunk, n - at);
      for (size_t i = 0; i < len; ++i) fill_request(&send_[i], tgids[at + i], seq_++);
      if (send(fd_, send_, len * sizeof(Request), 0) < 0) return answered;
      mmsghdr msgs[kChunk];
      iovec iov[kChunk];
      size_t pending = len;
      while (pending > 0) {
        for (size_t i = 0; i < pending; ++i) {
          iov[i] = {recv_ + i * kReplyBytes, kReplyBytes};
          memset(&msgs[i], 0, sizeof msgs[i]);
          msgs[i].msg_hdr.msg_iov = &iov[i];
          msgs[i].msg_hdr.msg_iovlen = 1;
        }
        int got = recvmmsg(fd_, msgs, static_cast<unsigned>(pending), MSG_WAITFORONE, nullptr);
        if (got < 0) {
          if (errno == EINTR) continue;
          return answered;
        }
        for (int m = 0; m < got; ++m) {
          const char* st = reply_stats(recv_ + static_cast<size_t>(m) * kReplyBytes,
                                       std::min<size_t>(msgs[m].msg_len, kReplyBytes));
          if (st == nullptr) continue;
          uint64_t nvcsw;
          memcpy(&nvcsw, st + offsetof(taskstats, nvcsw), sizeof nvcsw);
          *sink += nvcsw;
          ++answered;
        }
        pending -= static_cast<size_t>(got);
      }
    }
    return answered;
  }

 private:
  static constexpr size_t kReplyBytes = 2048;

  struct Request {
    nlmsghdr nl;
    genlmsghdr genl;
    nlattr attr;
    uint32_t pid;
  };
  static_assert(sizeof(Request) == NLMSG_ALIGN(sizeof(Request)), "requests pack back to back");

  void fill_request(Request* req, uint32_t tgid, uint32_t seq) const {
    memset(req, 0, sizeof *req);
    req->nl.nlmsg_len = sizeof *req;
    req->nl.nlmsg_type = family_;
    req->nl.nlmsg_flags = NLM_F_REQUEST;
    req->nl.nlmsg_seq = seq;
    req->genl.cmd = TASKSTATS_CMD_GET;
    req->genl.version = 1;
    req->attr.nla_len = NLA_HDRLEN + sizeof(uint32_t);
    req->attr.nla_type = TASKSTATS_CMD_ATTR_TGID;
    req->pid = tgid;
  }

  // The stats payload of one reply (AGGR_TGID -> STATS), unaligned, or null
  // for an error or a reply too short to hold them.
  static const char* reply_stats(const char* buf, size_t n) {
    if (n < NLMSG_HDRLEN + GENL_HDRLEN) return nullptr;
    auto* nl = reinterpret_cast<const nlmsghdr*>(buf);
    if (nl->nlmsg_type == NLMSG_ERROR || nl->nlmsg_len > n) return nullptr;
    const char* p = buf + NLMSG_HDRLEN + GENL_HDRLEN;
    const char* end = buf + nl->nlmsg_len;
    while (p + NLA_HDRLEN <= end) {
      auto* a = reinterpret_cast<const nlattr*>(p);
      if (a->nla_len < NLA_HDRLEN || p + a->nla_len > end) return nullptr;
      if (a->nla_type == TASKSTATS_TYPE_AGGR_TGID) {
        p += NLA_HDRLEN;
        continue;
      }
      if (a->nla_type == TASKSTATS_TYPE_STATS) {
        if (static_cast<size_t>(a->nla_len - NLA_HDRLEN) < sizeof(taskstats)) return nullptr;
        return p + NLA_HDRLEN;
      }
      p += NLA_ALIGN(a->nla_len);
    }
    return nullptr;
  }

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
  uint32_t seq_ = 1;
  Request send_[kChunk];
  alignas(8) char recv_[kChunk * kReplyBytes];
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
