// The socket-traffic BPF programs (sock_traffic.bpf.c): loads and attaches
// them, walks the per-socket storage and takes the final counts of released
// sockets. Loaded only where bpf_allowed() and the kernel offers the
// sock_send_length / sock_recv_length tracepoints (6.3+) with BTF; open()
// says which. The release hook needs cgroup v2; without it the last bytes of
// a socket closed between two walks are not seen (finals() says so).
//
// Not thread-safe: one reader at a time; uncounted() from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "host/linux/network/sock_traffic_types.h"

namespace tavo::host::linux_backend {

class SockTraffic {
 public:
  // Room for the final counts of this many sockets released between two
  // takes; more are lost, and counted.
  static constexpr uint32_t kDefaultFinals = 16384;

  using Fn = std::function<void(const sock_traffic_key&, const sock_traffic_value&, bool released)>;

  // Null when BPF is not built in, not allowed, or the load or attach fails;
  // *why (when given) then says why, in a few words.
  static std::unique_ptr<SockTraffic> open(uint32_t finals = kDefaultFinals,
                                           std::string* why = nullptr);
  ~SockTraffic();
  SockTraffic(const SockTraffic&) = delete;
  SockTraffic& operator=(const SockTraffic&) = delete;

  // Calls `fn` for every process's slot of every counted TCP and UDP socket
  // of the calling thread's network namespace, as it is now; `released`
  // when the socket's last descriptor has been closed (its counts are
  // final). False when the walk failed.
  bool for_each(const Fn& fn);
  // Calls fn(namespace inode, a process that counted there lately) for each
  // namespace with counted sockets that the programs have recorded.
  void for_each_space(const std::function<void(uint32_t netns, int32_t pid)>& fn);
  // Records `pid` as the way into `netns`, or (pid 0) forgets the namespace
  // until a new socket there counts.
  void set_space(uint32_t netns, int32_t pid);
  // Sockets whose namespace was not recorded (the record was full): their
  // counts reach the reader at their release only.
  uint64_t unrecorded_spaces() const;
  // Calls `fn` for the slots of the counts the programs sent since the last
  // call, oldest first: final ones (released) of sockets whose last
  // descriptor closed, and those of TCP sockets that closed while their
  // descriptors stay open (no walk sees those).
  void take_sent(const Fn& fn);
  // While on, a walk also gives each TCP socket that has none a slot
  // (tgid SOCK_TRAFFIC_EARLIER) with what it moved before the programs
  // were loaded: for the first walk of each namespace.
  void set_seeding(bool on);
  // Whether releases are seen at all (the release hook is attached).
  bool finals() const;
  // Calls not counted (no memory for a socket's storage, or more processes
  // on one socket than it has slots) plus releases whose final counts were
  // lost, since load.
  uint64_t uncounted() const;
  // Time and runs of the counting programs as the kernel counts them while
  // kernel.bpf_stats_enabled is 1 (benchmarks); false when unknown.
  bool program_stats(uint64_t* run_ns, uint64_t* runs) const;

 private:
  struct Programs;
  explicit SockTraffic(Programs* p) : p_(p) {}
  Programs* p_;
};

}  // namespace tavo::host::linux_backend
