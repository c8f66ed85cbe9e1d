// Exits from taskstats: the kernel's notice of every exiting thread, for a
// listener registered on every CPU (needs CAP_NET_ADMIN). A thread of its own
// receives them as they come, so that each is dated by its arrival, sums a
// group's threads, and keeps the ended groups until they are taken.
//
// Thread-safe.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "host/host.h"
#include "host/linux/process/taskstats_parse.h"

struct mnl_socket;

namespace tavo::host::linux_backend {

class TaskstatsExits {
 public:
  // Ended groups kept for take(); past this many, exits are lost (counted).
  static constexpr size_t kMaxKept = 16384;
  // Groups whose threads have exited while the group lives.
  static constexpr size_t kMaxPending = 65536;

  // Registers on every CPU with a receive buffer of `buffer_bytes` (0: the
  // default) and starts the receiving thread. Null with *kr kDenied without
  // CAP_NET_ADMIN, kNoMemory, or kIoError.
  // Without `listen` no thread is started and notices wait on the socket
  // until take(), where they may overrun the buffer (as they would if the
  // thread fell behind).
  static std::unique_ptr<TaskstatsExits> open(size_t buffer_bytes, kern_return_t* kr,
                                              bool listen = true);
  ~TaskstatsExits();
  TaskstatsExits(const TaskstatsExits&) = delete;
  TaskstatsExits& operator=(const TaskstatsExits&) = delete;

  // Moves the ended groups into *out; adds the exits lost since to *lost.
  void take(std::vector<ExitedTask>* out, uint64_t* lost);

 private:
  struct Sums {
    uint64_t utime_us = 0, stime_us = 0, runtime_ns = 0, read_bytes = 0, write_bytes = 0;
    uint64_t major_faults = 0, voluntary_switches = 0, cpu_delay_ns = 0;
    uint64_t start_ns = 0;
    char comm[33] = "";
  };
  TaskstatsExits() = default;
  void run();
  // Every notice queued on the socket, through on_exit.
  void drain_socket();
  // One received datagram's notices, through on_exit; under recv_mu_.
  void take_datagram(const char* data, size_t size, uint64_t now_ns);
  void on_exit(const TaskstatsExit& e, uint64_t now_ns);
  void finish(uint32_t tgid, const Sums& s, uint64_t now_ns);

  mnl_socket* sock_ = nullptr;
  int stop_fd_ = -1;
  uint16_t family_ = 0;
  std::thread thread_;
  std::mutex recv_mu_;  // the socket, buf_ and pending_
  // Datagrams taken by one recvmmsg: a notice is one or two struct taskstats.
  static constexpr size_t kDatagramsPerRead = 16;
  char buf_[kDatagramsPerRead][4096];
  std::unordered_map<uint32_t, Sums> pending_;

  std::mutex mu_;
  std::vector<ExitedTask> kept_;
  uint64_t lost_ = 0;
};

}  // namespace tavo::host::linux_backend
