#include "host/linux/process/taskstats_exits.h"

#include <errno.h>
#include <fcntl.h>
#include <libmnl/libmnl.h>
#include <linux/genetlink.h>
#include <linux/taskstats.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <new>

#include "host/linux/process/cputime_split.h"

namespace tavo::host::linux_backend {
namespace {

constexpr size_t kDefaultBufferBytes = 4u << 20;
constexpr size_t kNoticesPerDatagram = 8;
// How long the receiving thread lets notices gather after the first.
constexpr int kBatchMs = 2;
// Exit notices that may come before the registration's acknowledgement.
constexpr int kDatagramsBeforeAck = 4096;

uint64_t boottime_ns() {
  timespec ts;
  clock_gettime(CLOCK_BOOTTIME, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

// The family's id, or 0.
uint16_t resolve_family(mnl_socket* sock, uint32_t* seq) {
  char buf[MNL_SOCKET_BUFFER_SIZE];
  nlmsghdr* nlh = mnl_nlmsg_put_header(buf);
  nlh->nlmsg_type = GENL_ID_CTRL;
  nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
  nlh->nlmsg_seq = ++*seq;
  auto* genl = static_cast<genlmsghdr*>(mnl_nlmsg_put_extra_header(nlh, sizeof(genlmsghdr)));
  genl->cmd = CTRL_CMD_GETFAMILY;
  genl->version = 1;
  mnl_attr_put_strz(nlh, CTRL_ATTR_FAMILY_NAME, TASKSTATS_GENL_NAME);
  uint16_t family = 0;
  const uint32_t portid = mnl_socket_get_portid(sock);
  if (mnl_socket_sendto(sock, nlh, nlh->nlmsg_len) < 0) return 0;
  for (;;) {
    ssize_t n = mnl_socket_recvfrom(sock, buf, sizeof buf);
    if (n <= 0 || !parse_family_datagram(buf, static_cast<size_t>(n), *seq, portid, &family)) break;
  }
  return family;
}

}  // namespace

std::unique_ptr<TaskstatsExits> TaskstatsExits::open(size_t buffer_bytes, kern_return_t* kr,
                                                     bool listen) {
  std::unique_ptr<TaskstatsExits> t(new (std::nothrow) TaskstatsExits);
  if (!t) {
    *kr = kNoMemory;
    return nullptr;
  }
  t->sock_ = mnl_socket_open2(NETLINK_GENERIC, SOCK_CLOEXEC);
  if (t->sock_ == nullptr || mnl_socket_bind(t->sock_, 0, MNL_SOCKET_AUTOPID) < 0) {
    *kr = errno == EMFILE || errno == ENFILE || errno == ENOMEM ? kNoMemory : kIoError;
    return nullptr;
  }
  const int fd = mnl_socket_get_fd(t->sock_);
  int rcvbuf = static_cast<int>(buffer_bytes == 0 ? kDefaultBufferBytes : buffer_bytes);
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &rcvbuf, sizeof rcvbuf) != 0)
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  timeval tv{2, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  uint32_t seq = 0;
  t->family_ = resolve_family(t->sock_, &seq);
  if (t->family_ == 0) {
    *kr = kNotSupported;
    return nullptr;
  }
  // Every CPU the system may bring online: an exit on any of them counts.
  long cpus = sysconf(_SC_NPROCESSORS_CONF);
  char mask[32];
  std::snprintf(mask, sizeof mask, "0-%ld", cpus > 0 ? cpus - 1 : 0);
  char buf[MNL_SOCKET_BUFFER_SIZE];
  nlmsghdr* nlh = mnl_nlmsg_put_header(buf);
  nlh->nlmsg_type = t->family_;
  nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
  nlh->nlmsg_seq = ++seq;
  auto* genl = static_cast<genlmsghdr*>(mnl_nlmsg_put_extra_header(nlh, sizeof(genlmsghdr)));
  genl->cmd = TASKSTATS_CMD_GET;
  genl->version = TASKSTATS_GENL_VERSION;
  mnl_attr_put_strz(nlh, TASKSTATS_CMD_ATTR_REGISTER_CPUMASK, mask);
  if (mnl_socket_sendto(t->sock_, nlh, nlh->nlmsg_len) < 0) {
    *kr = kIoError;
    return nullptr;
  }
  // The acknowledgement says whether the kernel took the listener; exits on
  // other CPUs may come before it, and count.
  int err = EIO;
  for (int i = 0; i < kDatagramsBeforeAck; ++i) {
    ssize_t n = ::recv(mnl_socket_get_fd(t->sock_), buf, sizeof buf, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == ENOBUFS) {
        ++t->lost_;
        continue;
      }
      break;
    }
    const auto* h = reinterpret_cast<const nlmsghdr*>(buf);
    if (n >= static_cast<ssize_t>(NLMSG_HDRLEN + sizeof(nlmsgerr)) &&
        h->nlmsg_type == NLMSG_ERROR && h->nlmsg_seq == seq) {
      nlmsgerr e;
      std::memcpy(&e, buf + NLMSG_HDRLEN, sizeof e);
      err = -e.error;
      break;
    }
    std::lock_guard<std::mutex> lock(t->recv_mu_);
    t->take_datagram(buf, static_cast<size_t>(n), boottime_ns());
  }
  if (err != 0) {
    *kr = err == EPERM || err == EACCES ? kDenied : kIoError;
    return nullptr;
  }
  if (!listen) {
    *kr = kSuccess;
    return t;
  }
  t->stop_fd_ = eventfd(0, EFD_CLOEXEC);
  if (t->stop_fd_ < 0) {
    *kr = kNoMemory;
    return nullptr;
  }
  try {
    t->thread_ = std::thread([p = t.get()] { p->run(); });
  } catch (...) {
    *kr = kNoMemory;
    return nullptr;
  }
  *kr = kSuccess;
  return t;
}

TaskstatsExits::~TaskstatsExits() {
  if (thread_.joinable()) {
    uint64_t one = 1;
    (void)!::write(stop_fd_, &one, sizeof one);
    thread_.join();
  }
  if (stop_fd_ >= 0) ::close(stop_fd_);
  if (sock_ != nullptr) mnl_socket_close(sock_);
}

void TaskstatsExits::run() {
  pollfd fds[2] = {{mnl_socket_get_fd(sock_), POLLIN, 0}, {stop_fd_, POLLIN, 0}};
  for (;;) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    // Notices come one per exiting thread: waking for each would cost every
    // exit on the machine a wake-up. What comes within the batch's time is
    // taken at once, dated by its taking (never before it came).
    if (::poll(&fds[1], 1, kBatchMs) != 0) {
      if (fds[1].revents != 0) return;
      continue;
    }
    drain_socket();
  }
}

void TaskstatsExits::drain_socket() {
  std::lock_guard<std::mutex> lock(recv_mu_);
  mmsghdr msgs[kDatagramsPerRead];
  iovec iov[kDatagramsPerRead];
  for (;;) {
    for (size_t i = 0; i < kDatagramsPerRead; ++i) {
      iov[i] = {buf_[i], sizeof buf_[i]};
      msgs[i] = {};
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    int n = ::recvmmsg(mnl_socket_get_fd(sock_), msgs, kDatagramsPerRead, MSG_DONTWAIT, nullptr);
    if (n < 0) {
      if (errno == EINTR) continue;
      // The kernel dropped notices for want of room: how many it does not say.
      if (errno == ENOBUFS) {
        std::lock_guard<std::mutex> kept(mu_);
        ++lost_;
        continue;
      }
      return;
    }
    const uint64_t now = boottime_ns();
    for (int i = 0; i < n; ++i) {
      // Cut short, its notices do not hold together: counted as lost.
      if (msgs[i].msg_hdr.msg_flags & MSG_TRUNC) {
        std::lock_guard<std::mutex> kept(mu_);
        ++lost_;
        continue;
      }
      take_datagram(buf_[i], msgs[i].msg_len, now);
    }
    if (static_cast<size_t>(n) < kDatagramsPerRead) return;
  }
}

void TaskstatsExits::take_datagram(const char* data, size_t size, uint64_t now_ns) {
  TaskstatsExit notices[kNoticesPerDatagram];
  size_t count = 0;
  const bool whole =
      parse_exit_datagram(data, size, family_, notices, kNoticesPerDatagram, &count);
  for (size_t i = 0; i < count; ++i) on_exit(notices[i], now_ns);
  if (!whole) {
    std::lock_guard<std::mutex> kept(mu_);
    ++lost_;
  }
}

void TaskstatsExits::on_exit(const TaskstatsExit& e, uint64_t now_ns) {
  if (e.group) {
    auto it = pending_.find(e.tgid);
    if (it == pending_.end()) return;
    Sums s = it->second;
    pending_.erase(it);
    finish(e.tgid, s, now_ns);
    return;
  }
  auto it = pending_.find(e.tgid);
  if (it == pending_.end()) {
    if (pending_.size() >= kMaxPending) {
      std::lock_guard<std::mutex> lock(mu_);
      ++lost_;
      return;
    }
    it = pending_.emplace(e.tgid, Sums{}).first;
  }
  Sums& s = it->second;
  s.utime_us += e.utime_us;
  s.stime_us += e.stime_us;
  s.runtime_ns += e.runtime_ns;
  s.read_bytes += e.read_bytes;
  s.write_bytes += e.write_bytes;
  s.major_faults += e.major_faults;
  s.voluntary_switches += e.voluntary_switches;
  s.cpu_delay_ns += e.cpu_delay_ns;
  if (e.pid == e.tgid) {
    const uint64_t elapsed = e.elapsed_us * 1000;
    s.start_ns = now_ns > elapsed ? now_ns - elapsed : 1;
    std::memcpy(s.comm, e.comm, sizeof s.comm);
  }
  // The group's last thread says so; for a group of one it is the only
  // notice (no group notice follows).
  if (e.last_of_group) {
    Sums done = s;
    pending_.erase(it);
    finish(e.tgid, done, now_ns);
  }
}

void TaskstatsExits::finish(uint32_t tgid, const Sums& s, uint64_t now_ns) {
  ExitedTask x;
  x.pid = static_cast<int32_t>(tgid);
  x.start_ns = s.start_ns;
  x.exit_ns = now_ns == 0 ? 1 : now_ns;
  split_cputime(CputimeRaw{s.utime_us * 1000, s.stime_us * 1000, s.runtime_ns, 0, 0}, &x.user_ns,
                &x.system_ns);
  x.performance_ns = x.user_ns + x.system_ns;
  x.voluntary_switches = s.voluntary_switches;
  x.run_queue_wait_ns = s.cpu_delay_ns;
  x.read_bytes = s.read_bytes;
  x.write_bytes = s.write_bytes;
  x.major_faults = s.major_faults;
  std::memcpy(x.name, s.comm, sizeof s.comm);
  x.command_name = true;
  std::lock_guard<std::mutex> lock(mu_);
  if (kept_.size() >= kMaxKept) {
    ++lost_;
    return;
  }
  try {
    kept_.push_back(x);
  } catch (const std::bad_alloc&) {
    ++lost_;
  }
}

void TaskstatsExits::take(std::vector<ExitedTask>* out, uint64_t* lost) {
  // What the kernel queued before this call counts now, not at the next.
  drain_socket();
  std::lock_guard<std::mutex> lock(mu_);
  out->insert(out->end(), kept_.begin(), kept_.end());
  kept_.clear();
  *lost += lost_;
  lost_ = 0;
}

}  // namespace tavo::host::linux_backend
