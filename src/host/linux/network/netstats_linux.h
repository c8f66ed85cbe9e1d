// The network-statistics framework: per-socket traffic from BPF where it can
// be loaded, netlink sock_diag otherwise.
//
// With BPF (bpf/sock_traffic.h) a source is a TCP or UDP socket as used by
// one process instance: payload bytes and calls through sendmsg and recvmsg,
// counted as they happen, so a socket shared after fork is credited to each
// process that used it and a connection ended by a reset keeps its last
// bytes. The owner is the process that moved the data: no process's
// descriptors are read, and no namespace entered.
//
// Without BPF a full query dumps TCP and UDP, IPv4 and IPv6 (v4-mapped
// sockets come under IPv6), in every network namespace that a process lives
// in (one kept netlink socket per namespace, opened by a helper thread that
// enters it; dropped once no process lives there). Without the rights to
// enter other namespaces, the caller's only. A TCP socket, known by its
// cookie, counts segments and payload bytes from tcp_info (tcp_counters.h),
// with final counts from its destroy event; a UDP socket is known without
// counters. Owners come from the descriptors of processes (net_owners.h).
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "host/netstats.h"

namespace tavo::host::linux_backend {

// Figures for tests and benchmarks, summed over the instance's managers.
struct NetStatsFigures {
  uint64_t queries = 0;
  uint64_t sources = 0;          // watched now
  uint64_t owner_scans = 0;      // queries that read any descriptor
  uint64_t fd_dirs_listed = 0;
  uint64_t links_read = 0;
  uint64_t failed_dumps = 0;
  uint64_t destroy_events = 0;   // that matched a watched source
  uint64_t destroy_overruns = 0;
  uint64_t namespaces = 0;       // dumped now
  uint64_t namespaces_refused = 0;  // could not be entered, all queries
  uint64_t namespaces_left_out = 0;  // lived in but beyond the bound, now
  uint64_t bpf_sources = 0;      // watched now, counted by BPF
  uint64_t bpf_uncounted = 0;    // BPF calls and final counts not counted
  uint64_t bpf_unrecorded_spaces = 0;  // BPF sockets of namespaces not recorded
};

struct NetStatsOptions {
  // Room for a few thousand destroy events between two queries.
  static constexpr int kDestroyBuffer = 8 * 1024 * 1024;

  std::string proc_root = "/proc";  // where processes are read
  // Receive buffer of the destroy groups (small ones overrun: tests).
  int destroy_buffer = kDestroyBuffer;
  // Try the BPF source; it still needs bpf_allowed() and the kernel's
  // tracepoints.
  bool bpf = true;
  uint32_t bpf_finals = 16384;   // releases the BPF ring holds between queries
  bool every_namespace = true;   // else the caller's namespace only
  // Namespaces besides the caller's that are dumped at most, each with two
  // kept netlink sockets (without BPF): any user can make namespaces, and
  // the caller's descriptors and passes must stay bounded. Beyond it a new
  // namespace is left out until room comes back, and said so.
  static constexpr size_t kMaxNamespaces = 64;
  size_t max_namespaces = kMaxNamespaces;
};

class LinuxNetStats : public NetStats {
 public:
  static constexpr int kDestroyBuffer = NetStatsOptions::kDestroyBuffer;

  explicit LinuxNetStats(NetStatsOptions options);
  // The sock_diag source alone, in the caller's namespace.
  explicit LinuxNetStats(std::string proc_root = "/proc", int destroy_buffer = kDestroyBuffer);
  // Ends every source still watched, whatever references remain: destroy
  // the queues that run its handlers first.
  ~LinuxNetStats() override;

  NetStatsFigures figures() const;
  // Whether the last query dumped (with BPF: walked) the namespace with this
  // inode.
  bool dumps_namespace(uint64_t inode) const;

  Manager* manager_create(Queue* queue, std::function<void(Source*)> on_new_source) override;
  void add_all_tcp(Manager* manager) override;
  void add_all_udp(Manager* manager) override;
  void query_all_sources(Manager* manager, std::function<void()> on_complete) override;
  void source_retain(Source* source) override;
  void source_release(Source* source) override;
  void source_set_removed_block(Source* source, std::function<void()> fn) override;
  void source_set_counts_block(Source* source,
                               std::function<void(const SourceCounts&)> fn) override;
  void source_set_description_block(Source* source,
                                    std::function<void(const SourceDescription&)> fn) override;
  void source_query_description(Source* source) override;
  bool source_copy_counts(Source* source, SourceCounts* out) override;
  bool source_copy_properties(Source* source, SourceDescription* out) override;
  // Start stamps are the start time in clock ticks since boot.
  uint64_t process_start(int32_t pid) override;
  // "bpf+sock_diag" or "sock_diag"; "none" before the first manager.
  const char* source_name() override;
  uint64_t uncounted() override;
  uint64_t namespaces_left_out() override;

 private:
  NetStatsOptions options_;
  std::atomic<const char*> source_name_{"none"};
};

// The process-wide framework instance; never destroyed.
NetStats* linux_netstats();

}  // namespace tavo::host::linux_backend
