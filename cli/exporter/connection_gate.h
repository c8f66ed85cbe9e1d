// Who gets one of the exporter's connections. The table is small and any
// client can hold a slot with a request it never finishes, so a slot is only
// kept while it is used: a request must arrive whole within a deadline, no one
// peer may hold more than its share, and when the table is full a newcomer
// takes the slot of the oldest connection that is waiting (for the rest of
// its request, or idle between requests) from whoever holds the most.
// Connections being answered are never taken.
#ifndef TAVO_CLI_EXPORTER_CONNECTION_GATE_H
#define TAVO_CLI_EXPORTER_CONNECTION_GATE_H

#include <sys/socket.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <vector>

namespace tavo::cli::exporter {

// One peer as far as sharing goes: an IPv4 address, or an IPv6 /64 (what
// one site is handed). Loopback addresses count one by one: grouped, a local
// scraper would share its share with any local user; apart, a user who takes
// many of them still gives up its own connections first, as the peer that
// holds the most.
struct PeerKey {
  std::array<uint8_t, 9> bytes{};  // family byte, then the address or prefix
  bool operator==(const PeerKey&) const = default;
};

PeerKey peer_key(const sockaddr* addr, socklen_t len);

struct GateLimits {
  unsigned connections = 32;  // open at once, in all
  unsigned per_peer = 8;
  uint64_t request_deadline_ns = 3000000000ull;  // from connect or first request line to whole
};

enum class TurnedAway { full, evicted, deadline };
inline constexpr int kTurnedAwayReasons = 3;

// Counts, readable from any thread.
struct DoorCounts {
  std::array<std::atomic<uint64_t>, kTurnedAwayReasons> turned_away{};
};

class ConnectionGate {
 public:
  explicit ConnectionGate(GateLimits limits, DoorCounts& counts);

  // A connection from `peer` asks in. When it may come in, returns true,
  // with `*evict` the descriptor of a connection to close for it or -1; the
  // evicted one no longer counts. False: refuse it.
  bool arrive(const PeerKey& peer, uint64_t now_ns, int* evict);

  // The life of an admitted connection, keyed by any pointer unique to it.
  void opened(const void* conn, int fd, const PeerKey& peer, uint64_t now_ns);
  void request_began(const void* conn, uint64_t now_ns);  // a request line on a kept connection
  void request_whole(const void* conn, uint64_t now_ns);  // being answered
  void answered(const void* conn, uint64_t now_ns);       // idle, kept for the next request
  void closed(const void* conn);

  // Descriptors of requests past their deadline, appended to `out`; they
  // stop counting.
  void expire(uint64_t now_ns, std::vector<int>& out);
  // When the next request deadline falls; UINT64_MAX when none is pending.
  uint64_t next_deadline() const;

  unsigned open() const;  // counted connections

 private:
  enum class State { incomplete, answering, idle };
  struct Entry {
    const void* conn;
    int fd;
    PeerKey peer;
    State state;
    uint64_t since_ns;
    bool closing;
  };
  Entry* find(const void* conn);
  unsigned held_by(const PeerKey& peer) const;
  bool waiting(const Entry& e, uint64_t now_ns) const;
  int take(Entry& e, TurnedAway why);

  GateLimits limits_;
  DoorCounts& counts_;
  std::vector<Entry> entries_;
};

}  // namespace tavo::cli::exporter

#endif
