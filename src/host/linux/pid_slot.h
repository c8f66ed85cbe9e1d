// The home slot of a pid in an open-addressed table of a power-of-two size:
// Knuth's multiplicative hash spreads the runs of neighbouring pids a
// machine hands out.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tavo::host::linux_backend {

inline size_t pid_slot(int32_t pid, size_t mask) {
  return static_cast<size_t>(static_cast<uint32_t>(pid) * 2654435761u) & mask;
}

}  // namespace tavo::host::linux_backend
