// The network-statistics framework: a manager that watches the host's TCP and
// UDP sockets and reports, per socket (a source), its counts and a description
// naming its owner, through handlers run on a queue that the caller gives.
//
// Handlers are copied by the framework and kept until the source goes away.
// Every handler of a manager runs on that manager's queue, and the handler
// setters are called there too (from on_new_source): backends may rely on it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "host/host.h"

namespace tavo::host {

// Counters of one source; an absent key is an empty optional.
struct SourceCounts {
  std::optional<uint64_t> rx_packets;
  std::optional<uint64_t> rx_bytes;
  std::optional<uint64_t> tx_packets;
  std::optional<uint64_t> tx_bytes;
};

// A description, or the properties of a source: who owns it. `start` tells
// the owner from a later process on the same pid: an opaque stamp (on Linux
// the start time in clock ticks), comparable with process_start().
struct SourceDescription {
  std::optional<int32_t> pid = std::nullopt;
  std::optional<uint64_t> start = std::nullopt;
};

class Source;   // opaque, reference-counted by source_retain / source_release
class Manager;  // opaque, lives for the life of the process

class NetStats {
 public:
  virtual ~NetStats() = default;

  // Makes a manager whose handlers run on `queue`; `on_new_source` is called
  // on the queue once for every source the manager comes to watch, with a
  // reference that is valid only during the call unless retained.
  virtual Manager* manager_create(Queue* queue, std::function<void(Source*)> on_new_source) = 0;
  virtual void add_all_tcp(Manager* manager) = 0;
  virtual void add_all_udp(Manager* manager) = 0;
  // Gathers fresh counts for every source and queues each source's counts
  // handler on the manager's queue; then calls `on_complete` once, on any
  // thread.
  virtual void query_all_sources(Manager* manager, std::function<void()> on_complete) = 0;

  virtual void source_retain(Source* source) = 0;
  virtual void source_release(Source* source) = 0;
  // Called once, on the queue, when the source goes away; none of the
  // source's handlers runs after it.
  virtual void source_set_removed_block(Source* source, std::function<void()> fn) = 0;
  // Called on the queue with the source's counts, at least once per query.
  virtual void source_set_counts_block(Source* source,
                                       std::function<void(const SourceCounts&)> fn) = 0;
  // Called on the queue with the source's description after each request.
  virtual void source_set_description_block(
      Source* source, std::function<void(const SourceDescription&)> fn) = 0;
  virtual void source_query_description(Source* source) = 0;
  // The source's latest counts or properties: false when there are none.
  virtual bool source_copy_counts(Source* source, SourceCounts* out) = 0;
  virtual bool source_copy_properties(Source* source, SourceDescription* out) = 0;

  // The start stamp of the process now on `pid` (as in descriptions), 0 when
  // there is none or the framework keeps no stamps. Any thread.
  virtual uint64_t process_start(int32_t pid) {
    (void)pid;
    return 0;
  }
  // What counts the traffic, for people to read: lives forever. Any thread;
  // fixed once a manager has been created.
  virtual const char* source_name() { return "none"; }
  // Traffic events the framework saw but could not credit to any source
  // since it started (a full table, memory the kernel refused): a count that
  // never goes down. Any thread.
  virtual uint64_t uncounted() { return 0; }
  // Network namespaces that processes live in but whose sockets the last
  // query left out, the framework's bound being reached. Any thread.
  virtual uint64_t namespaces_left_out() { return 0; }
};

}  // namespace tavo::host
