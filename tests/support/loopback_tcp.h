// A TCP listener on a free loopback port, for tests whose children connect
// to their parent; public interfaces only.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <vector>

#include "support/loopback_udp.h"

namespace tavo::testing {

// The listening socket, with its address in *addr; -1 when it cannot be had.
inline int loopback_tcp_listener(sockaddr_in* addr) {
  int l = loopback_socket(SOCK_STREAM, addr);
  if (l >= 0 && listen(l, 16) != 0) {
    close(l);
    return -1;
  }
  return l;
}

// A socket connected to `addr` that has written `bytes`; -1 on failure.
inline int send_over_tcp(const sockaddr_in& addr, size_t bytes) {
  int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (c < 0) return -1;
  if (connect(c, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    close(c);
    return -1;
  }
  std::vector<char> block(4096, 'n');
  while (bytes > 0) {
    ssize_t w = write(c, block.data(), bytes < block.size() ? bytes : block.size());
    if (w <= 0) {
      close(c);
      return -1;
    }
    bytes -= static_cast<size_t>(w);
  }
  return c;
}

}  // namespace tavo::testing
