// Helpers of the network tests on the real kernel: a host over the Linux
// framework, pipes that step a child and its parent, loopback listeners and
// network namespaces of the test's own.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "host/emulated/dispatch.h"
#include "host/host_wrapper.h"
#include "host/linux/network/netstats_linux.h"

namespace tavo::testing {

class KernelHost : public host::HostWrapper {
 public:
  explicit KernelHost(int destroy_buffer = host::linux_backend::LinuxNetStats::kDestroyBuffer)
      : HostWrapper(nullptr), net("/proc", destroy_buffer) {}
  explicit KernelHost(host::linux_backend::NetStatsOptions options)
      : HostWrapper(nullptr), net(std::move(options)) {}
  // The Linux dispatch layer, as the library's own host uses it.
  std::unique_ptr<host::Queue> queue_create(const char* label) override {
    return host::emulated::make_serial_queue(label);
  }
  std::unique_ptr<host::Semaphore> semaphore_create(long v) override {
    return host::emulated::make_posix_semaphore(v);
  }
  host::NetStats* netstats() override { return &net; }
  uint64_t absolute_time() override {
    timespec ts;
    clock_gettime(CLOCK_BOOTTIME, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1'000'000'000u + static_cast<uint64_t>(ts.tv_nsec);
  }
  host::linux_backend::LinuxNetStats net;
};

// A pipe that carries one byte per step between parent and child.
struct Signal {
  Signal() { EXPECT_EQ(pipe(fd), 0); }
  ~Signal() {
    close(fd[0]);
    close(fd[1]);
  }
  void post() { EXPECT_EQ(write(fd[1], "x", 1), 1); }
  void await() {
    char c;
    ASSERT_EQ(read(fd[0], &c, 1), 1);
  }
  int fd[2];
};

inline void write_all(int fd, size_t n) {
  std::vector<char> buf(std::min<size_t>(n, 65536), 'a');
  while (n > 0) {
    ssize_t w = write(fd, buf.data(), std::min(n, buf.size()));
    if (w <= 0) _exit(3);
    n -= static_cast<size_t>(w);
  }
}

inline size_t read_exactly(int fd, size_t n) {
  std::vector<char> buf(65536);
  size_t got = 0;
  while (got < n) {
    ssize_t r = read(fd, buf.data(), std::min(n - got, buf.size()));
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  return got;
}

// A listening socket on the loopback of `family`, and its address.
struct Listener {
  explicit Listener(int fam) : family(fam) {
    fd = socket(fam, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fam == AF_INET) {
      auto* a = reinterpret_cast<sockaddr_in*>(&addr);
      a->sin_family = AF_INET;
      a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      len = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
      a->sin6_family = AF_INET6;
      a->sin6_addr = in6addr_loopback;
      len = sizeof *a;
    }
    ok = fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0 && listen(fd, 16) == 0 &&
         getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
  }
  ~Listener() { close(fd); }
  int connect_new() const {
    int c = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connect(c, reinterpret_cast<const sockaddr*>(&addr), len) != 0) return -1;
    return c;
  }
  int family;
  int fd = -1;
  sockaddr_storage addr{};
  socklen_t len = 0;
  bool ok = false;
};

// Moves the calling thread into a network namespace of its own, with its
// loopback up. It goes away with the last process in it.
inline bool own_network_namespace() {
  if (unshare(CLONE_NEWNET) != 0) return false;
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq ifr{};
  std::strcpy(ifr.ifr_name, "lo");
  bool ok = ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
  ok = ok && ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
  close(fd);
  return ok;
}

}  // namespace tavo::testing
