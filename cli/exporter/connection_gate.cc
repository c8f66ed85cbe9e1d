#include "exporter/connection_gate.h"

#include <netinet/in.h>

#include <cstring>

namespace tavo::cli::exporter {

PeerKey peer_key(const sockaddr* addr, socklen_t len) {
  PeerKey k;
  if (addr == nullptr) return k;
  if (addr->sa_family == AF_INET && len >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(addr);
    k.bytes[0] = '4';
    std::memcpy(&k.bytes[1], &in->sin_addr, 4);
  } else if (addr->sa_family == AF_INET6 && len >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(addr);
    const uint8_t* a = in6->sin6_addr.s6_addr;
    static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    static constexpr uint8_t kLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    if (std::memcmp(a, kMapped, 12) == 0) {
      k.bytes[0] = '4';
      std::memcpy(&k.bytes[1], a + 12, 4);
    } else if (std::memcmp(a, kLoopback, 16) == 0) {
      k.bytes[0] = 'L';
    } else {
      k.bytes[0] = '6';
      std::memcpy(&k.bytes[1], a, 8);  // one site hands out whole /64s
    }
  }
  return k;
}

ConnectionGate::ConnectionGate(GateLimits limits, DoorCounts& counts)
    : limits_(limits), counts_(counts) {
  entries_.reserve(limits_.connections * 2);
}

ConnectionGate::Entry* ConnectionGate::find(const void* conn) {
  for (auto& e : entries_) {
    if (e.conn == conn) return &e;
  }
  return nullptr;
}

unsigned ConnectionGate::held_by(const PeerKey& peer) const {
  unsigned n = 0;
  for (const auto& e : entries_) n += !e.closing && e.peer == peer ? 1 : 0;
  return n;
}

unsigned ConnectionGate::open() const {
  unsigned n = 0;
  for (const auto& e : entries_) n += e.closing ? 0 : 1;
  return n;
}

// A connection that holds its slot without being answered. One being
// answered for longer than a request may take is a reader that does not
// read, and waits as much.
bool ConnectionGate::waiting(const Entry& e, uint64_t now_ns) const {
  if (e.closing) return false;
  if (e.state != State::answering) return true;
  return now_ns - e.since_ns >= limits_.request_deadline_ns;
}

int ConnectionGate::take(Entry& e, TurnedAway why) {
  e.closing = true;
  counts_.turned_away[static_cast<size_t>(why)].fetch_add(1, std::memory_order_relaxed);
  return e.fd;
}

bool ConnectionGate::arrive(const PeerKey& peer, uint64_t now_ns, int* evict) {
  *evict = -1;
  unsigned own = held_by(peer);
  bool over_share = own >= limits_.per_peer;
  if (!over_share && open() < limits_.connections) return true;
  // Over its share, a peer gives up its own oldest waiting connection; in a
  // full table, the peer holding the most does.
  Entry* victim = nullptr;
  unsigned victim_held = 0;
  for (auto& e : entries_) {
    if (!waiting(e, now_ns)) continue;
    if (over_share && !(e.peer == peer)) continue;
    unsigned held = over_share ? own : held_by(e.peer);
    if (victim == nullptr || held > victim_held ||
        (held == victim_held && e.since_ns < victim->since_ns)) {
      victim = &e;
      victim_held = held;
    }
  }
  if (victim == nullptr) {
    counts_.turned_away[static_cast<size_t>(TurnedAway::full)].fetch_add(1,
                                                                         std::memory_order_relaxed);
    return false;
  }
  *evict = take(*victim, TurnedAway::evicted);
  return true;
}

void ConnectionGate::opened(const void* conn, int fd, const PeerKey& peer, uint64_t now_ns) {
  entries_.push_back(Entry{conn, fd, peer, State::incomplete, now_ns, false});
}

void ConnectionGate::request_began(const void* conn, uint64_t now_ns) {
  Entry* e = find(conn);
  if (e != nullptr && e->state == State::idle) {
    e->state = State::incomplete;
    e->since_ns = now_ns;
  }
}

void ConnectionGate::request_whole(const void* conn, uint64_t now_ns) {
  Entry* e = find(conn);
  if (e != nullptr && e->state == State::incomplete) {
    e->state = State::answering;
    e->since_ns = now_ns;
  }
}

void ConnectionGate::answered(const void* conn, uint64_t now_ns) {
  Entry* e = find(conn);
  if (e != nullptr) {
    e->state = State::idle;
    e->since_ns = now_ns;
  }
}

void ConnectionGate::closed(const void* conn) {
  for (size_t i = 0; i < entries_.size(); ++i) {
    if (entries_[i].conn == conn) {
      entries_[i] = entries_.back();
      entries_.pop_back();
      return;
    }
  }
}

void ConnectionGate::expire(uint64_t now_ns, std::vector<int>& out) {
  for (auto& e : entries_) {
    if (!e.closing && e.state == State::incomplete &&
        now_ns - e.since_ns >= limits_.request_deadline_ns)
      out.push_back(take(e, TurnedAway::deadline));
  }
}

uint64_t ConnectionGate::next_deadline() const {
  uint64_t next = UINT64_MAX;
  for (const auto& e : entries_) {
    if (!e.closing && e.state == State::incomplete) {
      uint64_t at = e.since_ns + limits_.request_deadline_ns;
      if (at < next) next = at;
    }
  }
  return next;
}

}  // namespace tavo::cli::exporter
