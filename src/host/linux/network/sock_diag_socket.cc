#include "host/linux/network/sock_diag_socket.h"

#include <libmnl/libmnl.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <vector>

namespace tavo::host::linux_backend {

namespace {
// Dumps fill up to 32 KiB per read; a destroy event is one message.
constexpr size_t kReceiveBuffer = 64 * 1024;
}  // namespace

DiagDumper::~DiagDumper() { close(); }

bool DiagDumper::open_kept() {
  kept_ = true;
  if (nl_ != nullptr) return true;
  nl_ = mnl_socket_open2(NETLINK_SOCK_DIAG, SOCK_CLOEXEC);
  if (nl_ == nullptr) return false;
  if (mnl_socket_bind(nl_, 0, MNL_SOCKET_AUTOPID) < 0) {
    close();
    return false;
  }
  return true;
}

bool DiagDumper::open() {
  if (nl_ != nullptr) return true;
  // Reopened here it would belong to the caller's namespace.
  if (kept_) return false;
  nl_ = mnl_socket_open2(NETLINK_SOCK_DIAG, SOCK_CLOEXEC);
  if (nl_ == nullptr) return false;
  if (mnl_socket_bind(nl_, 0, MNL_SOCKET_AUTOPID) < 0) {
    close();
    return false;
  }
  return true;
}

void DiagDumper::close() {
  if (nl_ != nullptr) mnl_socket_close(nl_);
  nl_ = nullptr;
}

bool DiagDumper::dump(uint8_t family, uint8_t protocol,
                      const std::function<void(const DiagSocket&)>& fn) {
  if (!open()) return false;
  alignas(nlmsghdr) unsigned char req[128];
  size_t len = build_diag_request(req, family, protocol, ++seq_);
  if (mnl_socket_sendto(nl_, req, len) < 0) {
    close();
    return false;
  }
  std::vector<unsigned char> storage(kReceiveBuffer + alignof(nlmsghdr));
  void* buf = storage.data();
  for (;;) {
    ssize_t n = mnl_socket_recvfrom(nl_, buf, kReceiveBuffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      close();
      return false;
    }
    int error = 0;
    switch (parse_diag_messages(buf, static_cast<size_t>(n), fn, &error)) {
      case ParseStatus::kMore:
        continue;
      case ParseStatus::kDone:
        return true;
      case ParseStatus::kError:
      case ParseStatus::kMalformed:
        // What is left of the dump would be read by the next one.
        close();
        return false;
    }
  }
}

DestroyListener::~DestroyListener() {
  if (nl_ != nullptr) mnl_socket_close(nl_);
}

bool DestroyListener::subscribe(bool tcp, int buffer_bytes) {
  if (nl_ == nullptr) {
    nl_ = mnl_socket_open2(NETLINK_SOCK_DIAG, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (nl_ == nullptr) return false;
    if (mnl_socket_bind(nl_, 0, MNL_SOCKET_AUTOPID) < 0) {
      mnl_socket_close(nl_);
      nl_ = nullptr;
      return false;
    }
    int size = buffer_bytes;
    if (setsockopt(mnl_socket_get_fd(nl_), SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) < 0)
      setsockopt(mnl_socket_get_fd(nl_), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }
  const int groups[2] = {tcp ? SKNLGRP_INET_TCP_DESTROY : SKNLGRP_INET_UDP_DESTROY,
                         tcp ? SKNLGRP_INET6_TCP_DESTROY : SKNLGRP_INET6_UDP_DESTROY};
  bool ok = true;
  for (int group : groups) {
    if (mnl_socket_setsockopt(nl_, NETLINK_ADD_MEMBERSHIP, const_cast<int*>(&group),
                              sizeof group) < 0)
      ok = false;
  }
  return ok;
}

bool DestroyListener::drain(const std::function<void(const DiagSocket&)>& fn) {
  if (nl_ == nullptr) return true;
  bool complete = true;
  std::vector<unsigned char> storage(kReceiveBuffer);
  for (;;) {
    ssize_t n = mnl_socket_recvfrom(nl_, storage.data(), storage.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == ENOBUFS) {
        complete = false;
        continue;
      }
      break;  // EAGAIN: nothing more queued
    }
    int error = 0;
    // A malformed event is skipped: each datagram stands alone.
    parse_diag_messages(storage.data(), static_cast<size_t>(n), fn, &error);
  }
  return complete;
}

int DestroyListener::fd() const { return nl_ != nullptr ? mnl_socket_get_fd(nl_) : -1; }

bool DestroyListener::wait(int timeout_ms) {
  if (nl_ == nullptr) return false;
  pollfd p{mnl_socket_get_fd(nl_), POLLIN, 0};
  int r;
  do {
    r = poll(&p, 1, timeout_ms);
  } while (r < 0 && errno == EINTR);
  return r > 0;
}

}  // namespace tavo::host::linux_backend
