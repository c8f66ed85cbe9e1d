#include "host/linux/process/taskstats_client.h"

#include <errno.h>
#include <libmnl/libmnl.h>
#include <linux/genetlink.h>
#include <linux/taskstats.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cstddef>
#include <cstring>

namespace tavo::host::linux_backend {
namespace {

// Requests per send; the replies of one chunk must fit the receive buffer.
constexpr size_t kChunk = 64;
constexpr size_t kRequestBytes = 64;  // one GET: header, genl header, one u32
// A reply carries one struct taskstats (416 bytes in the headers here; newer
// kernels append fields) in two nested attributes.
constexpr size_t kReplyBytes = 2048;

}  // namespace

TaskstatsClient::TaskstatsClient() = default;

TaskstatsClient::~TaskstatsClient() {
  if (sock_ != nullptr) mnl_socket_close(sock_);
}

bool TaskstatsClient::denied() const {
  std::lock_guard<std::mutex> lock(mu_);
  return denied_;
}

bool TaskstatsClient::open() {
  std::lock_guard<std::mutex> lock(mu_);
  return open_locked();
}

bool TaskstatsClient::open_locked() {
  if (tried_open_) return sock_ != nullptr;
  tried_open_ = true;
  if (!send_buf_) send_buf_.reset(new char[kChunk * kRequestBytes]);
  if (!recv_buf_) recv_buf_.reset(new char[kChunk * kReplyBytes]);
  sock_ = mnl_socket_open2(NETLINK_GENERIC, SOCK_CLOEXEC);
  if (sock_ == nullptr || mnl_socket_bind(sock_, 0, MNL_SOCKET_AUTOPID) < 0) {
    open_errno_ = errno;
    if (sock_ != nullptr) mnl_socket_close(sock_);
    sock_ = nullptr;
    // Short of descriptors or memory: worth another try later.
    if (open_errno_ == EMFILE || open_errno_ == ENFILE || open_errno_ == ENOMEM ||
        open_errno_ == ENOBUFS)
      tried_open_ = false;
    return false;
  }
  portid_ = mnl_socket_get_portid(sock_);
  int fd = mnl_socket_get_fd(sock_);
  // Room for a whole chunk of replies; the forced size needs privilege, so
  // fall back to the ordinary (capped) one.
  int rcvbuf = static_cast<int>(kChunk * kReplyBytes * 4);
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &rcvbuf, sizeof rcvbuf) != 0)
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  timeval tv{2, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

  char buf[MNL_SOCKET_BUFFER_SIZE];
  nlmsghdr* nlh = mnl_nlmsg_put_header(buf);
  nlh->nlmsg_type = GENL_ID_CTRL;
  nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
  nlh->nlmsg_seq = ++seq_;
  auto* genl = static_cast<genlmsghdr*>(mnl_nlmsg_put_extra_header(nlh, sizeof(genlmsghdr)));
  genl->cmd = CTRL_CMD_GETFAMILY;
  genl->version = 1;
  mnl_attr_put_strz(nlh, CTRL_ATTR_FAMILY_NAME, TASKSTATS_GENL_NAME);
  uint16_t family = 0;
  const uint32_t seq = nlh->nlmsg_seq;
  if (mnl_socket_sendto(sock_, nlh, nlh->nlmsg_len) >= 0) {
    for (;;) {
      ssize_t n = mnl_socket_recvfrom(sock_, buf, sizeof buf);
      if (n <= 0 || !parse_family_datagram(buf, static_cast<size_t>(n), seq, portid_, &family))
        break;
    }
  }
  if (family == 0) {
    open_errno_ = ENOENT;
    mnl_socket_close(sock_);
    sock_ = nullptr;
    return false;
  }
  family_ = family;
  return true;
}

void TaskstatsClient::query(const int32_t* tgids, size_t n, TaskstatsCounters* out, int* err) {
  asked_.fetch_add(n, std::memory_order_relaxed);
  std::lock_guard<std::mutex> lock(mu_);
  if (denied_ || !open_locked()) {
    std::fill(err, err + n, denied_ ? EPERM : (open_errno_ != 0 ? open_errno_ : EIO));
    return;
  }
  for (size_t at = 0; at < n; at += kChunk) {
    size_t len = std::min(kChunk, n - at);
    query_chunk_locked(tgids + at, len, out + at, err + at);
  }
}

void TaskstatsClient::query_chunk_locked(const int32_t* tgids, size_t n, TaskstatsCounters* out,
                                         int* err) {
  const uint32_t base = seq_ + 1;
  seq_ += static_cast<uint32_t>(n);
  char* p = send_buf_.get();
  size_t used = 0;
  for (size_t i = 0; i < n; ++i) {
    nlmsghdr* nlh = mnl_nlmsg_put_header(p + used);
    nlh->nlmsg_type = family_;
    nlh->nlmsg_flags = NLM_F_REQUEST;
    nlh->nlmsg_seq = base + static_cast<uint32_t>(i);
    auto* genl = static_cast<genlmsghdr*>(mnl_nlmsg_put_extra_header(nlh, sizeof(genlmsghdr)));
    genl->cmd = TASKSTATS_CMD_GET;
    genl->version = TASKSTATS_GENL_VERSION;
    mnl_attr_put_u32(nlh, TASKSTATS_CMD_ATTR_TGID, static_cast<uint32_t>(tgids[i]));
    used += NLMSG_ALIGN(nlh->nlmsg_len);
    err[i] = -1;  // not answered yet
  }
  if (mnl_socket_sendto(sock_, send_buf_.get(), used) < 0) {
    int e = errno;
    std::fill(err, err + n, e == EPERM ? EPERM : EIO);
    return;
  }

  // One datagram per reply: take as many as are queued with each call.
  mmsghdr msgs[kChunk];
  iovec iov[kChunk];
  const TaskstatsBatch batch{portid_, family_, base, n};
  size_t pending = n;  // requests whose err is still -1
  while (pending > 0) {
    size_t want = std::min(pending, kChunk);
    for (size_t i = 0; i < want; ++i) {
      iov[i] = {recv_buf_.get() + i * kReplyBytes, kReplyBytes};
      std::memset(&msgs[i], 0, sizeof msgs[i]);
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    int got = recvmmsg(mnl_socket_get_fd(sock_), msgs, static_cast<unsigned>(want), MSG_WAITFORONE,
                       nullptr);
    if (got < 0) {
      if (errno == EINTR) continue;
      break;  // timed out or failed: what is left stays unanswered
    }
    for (int m = 0; m < got; ++m) {
      const char* data = recv_buf_.get() + static_cast<size_t>(m) * kReplyBytes;
      size_t answered = parse_taskstats_datagram(
          data, std::min<size_t>(msgs[m].msg_len, kReplyBytes), batch, out, err);
      pending -= answered;
    }
  }
  bool refused = false;
  for (size_t i = 0; i < n; ++i) {
    if (err[i] == -1) err[i] = EIO;
    if (err[i] == EPERM) refused = true;
  }
  if (refused) {
    denied_ = true;
    std::fill(err, err + n, EPERM);
  }
}

}  // namespace tavo::host::linux_backend
