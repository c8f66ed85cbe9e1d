// Open-addressed tables by pid, of a power-of-two size. A pid's home slot:
// Knuth's multiplicative hash spreads the runs of neighbouring pids a
// machine hands out.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tavo::host::linux_backend {

inline size_t pid_slot(int32_t pid, size_t mask) {
  return static_cast<size_t>(static_cast<uint32_t>(pid) * 2654435761u) & mask;
}

// Slots for `entries` at most half full, a power of two no smaller than
// `min_slots` (itself one).
inline size_t pid_table_slots(size_t entries, size_t min_slots) {
  size_t want = min_slots;
  while (want < entries * 2 + 2) want *= 2;
  return want;
}

}  // namespace tavo::host::linux_backend
