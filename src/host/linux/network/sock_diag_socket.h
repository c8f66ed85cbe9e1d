// Netlink sockets of the sock_diag family: dumps, and the socket-destroy
// multicast groups.
#pragma once

#include <cstdint>
#include <functional>

#include "host/linux/network/sock_diag_parse.h"

struct mnl_socket;

namespace tavo::host::linux_backend {

// Requests and reads sock_diag dumps, one at a time.
class DiagDumper {
 public:
  DiagDumper() = default;
  ~DiagDumper();
  DiagDumper(const DiagDumper&) = delete;
  DiagDumper& operator=(const DiagDumper&) = delete;

  // Dumps every socket of `family` and `protocol` in the dumper's network
  // namespace: the caller's, or the one open_kept() ran in. False when the
  // socket cannot be had or the dump fails (an error reply, a malformed
  // one): the sockets reported before stay reported, and the next dump
  // starts on a fresh socket (a kept one is not opened again: the owner
  // drops the dumper).
  bool dump(uint8_t family, uint8_t protocol, const std::function<void(const DiagSocket&)>& fn);

  // Opens the socket now, in the calling thread's network namespace.
  bool open_kept();
  bool broken() const { return kept_ && nl_ == nullptr; }

 private:
  bool open();
  void close();
  mnl_socket* nl_ = nullptr;
  uint32_t seq_ = 0;
  bool kept_ = false;
};

// Final counters of closing sockets, from the destroy groups. Needs
// CAP_NET_ADMIN; without it, or on an old kernel, subscribe fails and closing
// sockets keep their last polled counts.
class DestroyListener {
 public:
  DestroyListener() = default;
  ~DestroyListener();
  DestroyListener(const DestroyListener&) = delete;
  DestroyListener& operator=(const DestroyListener&) = delete;

  // Joins the TCP or UDP groups of both families, with a receive buffer of
  // `buffer_bytes` (the kernel may round it).
  bool subscribe(bool tcp, int buffer_bytes);
  bool active() const { return nl_ != nullptr; }
  // Reads every event already queued, without blocking. Returns false when
  // the kernel dropped events (ENOBUFS) since the last drain.
  bool drain(const std::function<void(const DiagSocket&)>& fn);
  // Waits at most `timeout_ms` for an event to arrive.
  bool wait(int timeout_ms);
  // The descriptor to poll for events, -1 when not subscribed.
  int fd() const;

 private:
  mnl_socket* nl_ = nullptr;
};

}  // namespace tavo::host::linux_backend
