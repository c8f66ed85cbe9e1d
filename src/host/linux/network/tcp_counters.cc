#include "host/linux/network/tcp_counters.h"

#include <algorithm>

namespace tavo::host::linux_backend {

namespace {
// The kernel's TCP states (include/net/tcp_states.h).
constexpr uint8_t kTimeWait = 6, kClose = 7, kCloseWait = 8, kLastAck = 9, kClosing = 11;
}  // namespace

bool tcp_state_after_fin(uint8_t state) {
  // CLOSE is also the end of a reset connection, which had no FIN: there the
  // count is one low until the next reading, and never goes down.
  return state == kTimeWait || state == kClose || state == kCloseWait || state == kLastAck ||
         state == kClosing;
}

void fold_tcp_reading(TcpCounters& c, const DiagSocket& d) {
  const bool bytes = d.bytes_received && d.bytes_sent;
  const bool reset = c.has_bytes && bytes &&
                     (*d.bytes_received < c.raw_received || *d.bytes_sent < c.raw_sent);
  if (d.segs_in && d.segs_out) {
    if (!c.counted) {
      c.segs_in = *d.segs_in;
      c.segs_out = *d.segs_out;
    } else if (reset) {
      c.segs_in += *d.segs_in;
      c.segs_out += *d.segs_out;
    } else {
      c.segs_in += static_cast<uint32_t>(*d.segs_in - c.raw_segs_in);
      c.segs_out += static_cast<uint32_t>(*d.segs_out - c.raw_segs_out);
    }
    c.raw_segs_in = *d.segs_in;
    c.raw_segs_out = *d.segs_out;
    c.counted = true;
  }
  if (bytes) {
    if (reset) {
      c.base_received = c.bytes_received;
      c.base_sent = c.bytes_sent;
    }
    uint64_t received = *d.bytes_received;
    if (received > 0 && tcp_state_after_fin(d.state)) --received;
    c.bytes_received = std::max(c.bytes_received, c.base_received + received);
    // The kernel's sent count includes retransmissions: each byte counts once.
    const uint64_t resent = std::min(d.bytes_retrans.value_or(0), *d.bytes_sent);
    c.bytes_sent = std::max(c.bytes_sent, c.base_sent + *d.bytes_sent - resent);
    c.raw_received = *d.bytes_received;
    c.raw_sent = *d.bytes_sent;
    c.has_bytes = true;
  }
}

}  // namespace tavo::host::linux_backend
