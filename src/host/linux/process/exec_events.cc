#include "host/linux/process/exec_events.h"

#include <errno.h>
#include <linux/cn_proc.h>
#include <linux/connector.h>
#include <arpa/inet.h>
#include <linux/capability.h>
#include <linux/filter.h>
#include <linux/netlink.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>

namespace tavo::host::linux_backend {
namespace {

constexpr size_t kMessageBytes = 256;  // one notice: netlink + connector headers + event

// Only exec notices reach the socket: fork and exit notices come at the
// machine's process churn and would crowd them out.
bool attach_exec_filter(int fd) {
  constexpr uint32_t kWhatOffset =
      NLMSG_LENGTH(0) + offsetof(cn_msg, data) + offsetof(proc_event, what);
  sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kWhatOffset),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, htonl(proc_event::PROC_EVENT_EXEC), 0, 1),
      BPF_STMT(BPF_RET | BPF_K, 0xffffffff),
      BPF_STMT(BPF_RET | BPF_K, 0),
  };
  sock_fprog prog{static_cast<unsigned short>(sizeof code / sizeof code[0]), code};
  return setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &prog, sizeof prog) == 0;
}

bool has_net_admin() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  if (syscall(SYS_capget, &header, data) != 0) return false;
  return (data[CAP_NET_ADMIN / 32].effective >> (CAP_NET_ADMIN % 32)) & 1u;
}

}  // namespace

ExecEvents::~ExecEvents() {
  if (fd_ >= 0) ::close(fd_);
}

bool ExecEvents::open_locked() {
  if (fd_ >= 0) return true;
  if (tried_) return false;
  tried_ = true;
  int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_CONNECTOR);
  if (fd < 0) return false;
  sockaddr_nl addr{};
  addr.nl_family = AF_NETLINK;
  addr.nl_groups = CN_IDX_PROC;
  char msg[kMessageBytes] = {};
  auto* nh = reinterpret_cast<nlmsghdr*>(msg);
  auto* cn = static_cast<cn_msg*>(NLMSG_DATA(nh));
  nh->nlmsg_len = NLMSG_LENGTH(sizeof(cn_msg) + sizeof(uint32_t));
  nh->nlmsg_type = NLMSG_DONE;
  cn->id.idx = CN_IDX_PROC;
  cn->id.val = CN_VAL_PROC;
  cn->len = sizeof(uint32_t);
  const uint32_t op = PROC_CN_MCAST_LISTEN;
  std::memcpy(cn->data, &op, sizeof op);
  // The kernel answers a listen without CAP_NET_ADMIN with silence, not an
  // error: without the capability the notices would never come.
  if (!attach_exec_filter(fd) || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      send(fd, msg, nh->nlmsg_len, 0) < 0 || !has_net_admin()) {
    ::close(fd);
    return false;
  }
  fd_ = fd;
  return true;
}

ExecEvents::Drained ExecEvents::drain(void (*on_exec)(void*, int32_t), void* ctx) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!open_locked()) return Drained::kNone;
  bool overrun = false;
  for (;;) {
    alignas(nlmsghdr) char buf[kMessageBytes * 16];
    ssize_t got = recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    if (got < 0) {
      if (errno == EINTR) continue;
      if (errno == ENOBUFS) {
        overrun = true;
        continue;
      }
      if (errno == EAGAIN) break;
      ::close(fd_);  // a broken listener: trust nothing from now on
      fd_ = -1;
      return Drained::kNone;
    }
    size_t len = static_cast<size_t>(got);
    for (auto* nh = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(nh, len); nh = NLMSG_NEXT(nh, len)) {
      if (nh->nlmsg_len < NLMSG_LENGTH(sizeof(cn_msg) + sizeof(proc_event))) continue;
      const auto* cn = static_cast<const cn_msg*>(NLMSG_DATA(nh));
      proc_event ev;
      std::memcpy(&ev, cn->data, sizeof ev);
      if (ev.what == proc_event::PROC_EVENT_EXEC) on_exec(ctx, ev.event_data.exec.process_tgid);
    }
  }
  return overrun ? Drained::kOverrun : Drained::kEvents;
}

}  // namespace tavo::host::linux_backend
