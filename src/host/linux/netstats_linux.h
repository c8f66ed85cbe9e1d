// The network-statistics framework over netlink sock_diag.
//
// A full query is four dumps (TCP and UDP, IPv4 and IPv6; v4-mapped sockets
// come under IPv6) in the caller's network namespace. A source is one socket,
// known by its cookie. TCP sources count segments and payload bytes from
// tcp_info, widened so that they never go down; UDP sources have no counters.
// A socket that closes gets its final counts from the socket-destroy groups.
// Owners come from the descriptors of processes (net_owners.h).
#pragma once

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
};

class LinuxNetStats : public NetStats {
 public:
  // Room for a few thousand destroy events between two queries.
  static constexpr int kDestroyBuffer = 8 * 1024 * 1024;

  // `proc_root` is where process descriptors are read; `destroy_buffer` is
  // the receive buffer of the destroy groups (small ones overrun: tests).
  explicit LinuxNetStats(std::string proc_root = "/proc", int destroy_buffer = kDestroyBuffer);
  // Ends every source still watched, whatever references remain: destroy
  // the queues that run its handlers first.
  ~LinuxNetStats() override;

  NetStatsFigures figures() const;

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

 private:
  std::string proc_root_;
  int destroy_buffer_;
};

// The process-wide framework instance; never destroyed.
NetStats* linux_netstats();

}  // namespace tavo::host::linux_backend
