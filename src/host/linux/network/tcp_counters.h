// The counters of one TCP socket across its readings (dumps and its destroy
// event), kept so that they never go down and never jump:
//   - segment counts are 32-bit in the kernel: only their increase since the
//     last reading is added;
//   - tcp_disconnect (an abortive close with SO_LINGER 0, a connect to
//     AF_UNSPEC) zeroes every counter of the socket: the 64-bit byte counts
//     going down tell that from a segment count wrapping, and the counts
//     then go on from what they had reached;
//   - the peer's FIN takes one sequence number that the kernel's received
//     byte count includes: it is taken off once the state shows a FIN;
//   - the kernel's sent byte count includes retransmissions, which it also
//     counts on their own: they are taken off.
#pragma once

#include <cstdint>

#include "host/linux/network/sock_diag_parse.h"

namespace tavo::host::linux_backend {

struct TcpCounters {
  bool counted = false;    // segment counts known
  bool has_bytes = false;  // byte counts known
  uint64_t segs_in = 0, segs_out = 0;
  uint64_t bytes_received = 0, bytes_sent = 0;  // payload only
  // The last reading as the kernel gave it, and what the counts had reached
  // before the last reset.
  uint32_t raw_segs_in = 0, raw_segs_out = 0;
  uint64_t raw_received = 0, raw_sent = 0;
  uint64_t base_received = 0, base_sent = 0;
};

// Whether a socket in `state` has had its peer's FIN (or has been closed,
// where the FIN is the usual end).
bool tcp_state_after_fin(uint8_t state);

// Folds one reading into `c`. Readings without tcp_info leave it as it was.
void fold_tcp_reading(TcpCounters& c, const DiagSocket& d);

}  // namespace tavo::host::linux_backend
