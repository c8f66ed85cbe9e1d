// The socket-traffic BPF programs (sock_traffic.bpf.c): loads and attaches
// them, and reads and trims their map. Loaded only where bpf_allowed() and
// the kernel offers the sock_send_length / sock_recv_length tracepoints
// (6.3+) with BTF; open() says which.
//
// Not thread-safe: one reader at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "host/linux/bpf/sock_traffic_types.h"

namespace tavo::host::linux_backend {

class SockTraffic {
 public:
  // Entries the map holds by default: one per (socket, process) that moved
  // data since the reader last trimmed it.
  static constexpr uint32_t kDefaultEntries = 65536;

  // Null when BPF is not built in, not allowed, or the load or attach fails;
  // *why (when given) then says why, in a few words.
  static std::unique_ptr<SockTraffic> open(uint32_t max_entries = kDefaultEntries,
                                           std::string* why = nullptr);
  ~SockTraffic();
  SockTraffic(const SockTraffic&) = delete;
  SockTraffic& operator=(const SockTraffic&) = delete;

  // Calls `fn` for every entry. Entries added meanwhile may or may not be seen.
  void for_each(const std::function<void(const sock_traffic_key&, const sock_traffic_value&)>& fn);
  // Reads the entry's last counts into *value and deletes it: for entries
  // that can no longer change (a closed socket, an exited process). False
  // when there was no such entry.
  bool take(const sock_traffic_key& key, sock_traffic_value* value);
  // Events not counted because the map was full, since load.
  uint64_t full_events() const;
  uint32_t max_entries() const { return max_entries_; }
  // Time and runs of both programs as the kernel counts them while
  // kernel.bpf_stats_enabled is 1 (benchmarks); false when unknown.
  bool program_stats(uint64_t* run_ns, uint64_t* runs) const;

 private:
  struct Programs;
  SockTraffic(Programs* p, uint32_t max_entries) : p_(p), max_entries_(max_entries) {}
  Programs* p_;
  uint32_t max_entries_;
};

}  // namespace tavo::host::linux_backend
