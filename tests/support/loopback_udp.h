// Sockets bound to a free loopback port, for tests that send to
// themselves.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tavo::testing {

// A socket of `type` bound to a free loopback port, with its address in
// *addr; -1 when it cannot be had.
inline int loopback_socket(int type, sockaddr_in* addr) {
  int u = socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (u < 0) return -1;
  *addr = sockaddr_in{};
  addr->sin_family = AF_INET;
  addr->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof *addr;
  if (bind(u, reinterpret_cast<sockaddr*>(addr), len) != 0 ||
      getsockname(u, reinterpret_cast<sockaddr*>(addr), &len) != 0) {
    close(u);
    return -1;
  }
  return u;
}

// The UDP socket, with its address in *addr; -1 when it cannot be had.
inline int loopback_udp(sockaddr_in* addr) { return loopback_socket(SOCK_DGRAM, addr); }

}  // namespace tavo::testing
