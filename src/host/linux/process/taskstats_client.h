// Per-process counters from the kernel's taskstats generic-netlink family.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

#include "host/linux/process/taskstats_parse.h"

struct mnl_socket;

namespace tavo::host::linux_backend {

// One netlink socket, opened and its family resolved on first use. Safe to
// call from several threads: queries take turns on the socket.
class TaskstatsClient {
 public:
  TaskstatsClient();
  ~TaskstatsClient();
  TaskstatsClient(const TaskstatsClient&) = delete;
  TaskstatsClient& operator=(const TaskstatsClient&) = delete;

  // Asks for the thread groups tgids[0..n) in as few system calls as the
  // socket allows. err[i] is 0 with out[i] filled, or an errno value: ESRCH
  // for a process that is gone, EPERM when the caller lacks CAP_NET_ADMIN
  // (then every entry carries it), EIO for a reply that made no sense.
  void query(const int32_t* tgids, size_t n, TaskstatsCounters* out, int* err);

  // Opens the socket now, while the caller has descriptors to spare; a
  // query opens it otherwise. False when it cannot be had (yet).
  bool open();
  // True once the kernel has refused a query for want of rights; queries are
  // then answered EPERM without asking again.
  bool denied() const;
  // Processes asked about so far.
  uint64_t asked() const { return asked_.load(std::memory_order_relaxed); }

 private:
  bool open_locked();
  void query_chunk_locked(const int32_t* tgids, size_t n, TaskstatsCounters* out, int* err);

  mutable std::mutex mu_;
  std::atomic<uint64_t> asked_{0};
  mnl_socket* sock_ = nullptr;
  bool tried_open_ = false;
  bool denied_ = false;
  int open_errno_ = 0;
  uint16_t family_ = 0;
  uint32_t portid_ = 0;
  uint32_t seq_ = 0;
  std::unique_ptr<char[]> send_buf_;
  std::unique_ptr<char[]> recv_buf_;
};

}  // namespace tavo::host::linux_backend
