// The tracker over the real kernel: loopback TCP over IPv4 and IPv6, a
// connection that closes before the pass, a process without sockets, UDP.
// Needs root (sock_diag destroy groups, other processes' descriptors).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "host/linux/network/netstats_linux.h"
#include "netusage/queries.h"
#include "netusage/tracker.h"
#include "sampling/context.h"
#include "support/child_process.h"
#include "support/net_kernel.h"

namespace tavo::netusage {
namespace {

using host::linux_backend::LinuxNetStats;

using testing::KernelHost;
using testing::Listener;
using testing::own_network_namespace;
using testing::read_exactly;
using testing::Signal;
using testing::write_all;

class KernelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    network_usage_init(ctx);
  }
  void TearDown() override {
    for (pid_t c : children) {
      kill(c, SIGKILL);
      waitpid(c, nullptr, 0);
    }
  }
  // The pass's merge for these pids; returns each pid's network block.
  std::vector<network_usage> pass(std::vector<int32_t> pids) {
    std::sort(pids.begin(), pids.end());
    std::vector<tavo_task_sample> recs(pids.size());
    for (size_t i = 0; i < pids.size(); ++i) {
      std::memset(&recs[i], 0, sizeof recs[i]);
      recs[i].pid = pids[i];
    }
    get_network_usage(*ctx.tracker, recs.data(), static_cast<int32_t>(recs.size()));
    std::vector<network_usage> out;
    for (auto& r : recs) out.push_back(r.network);
    return out;
  }
  network_usage one(int32_t pid) { return pass({pid})[0]; }
  pid_t spawn(const std::function<void()>& body) {
    pid_t pid = fork();
    if (pid == 0) {
      body();
      _exit(0);
    }
    children.push_back(pid);
    return pid;
  }

  explicit KernelTest(int destroy_buffer = LinuxNetStats::kDestroyBuffer) : host(destroy_buffer) {}

  KernelHost host;
  Context ctx{host};
  std::vector<pid_t> children;
};

class LoopbackTransfer : public KernelTest, public ::testing::WithParamInterface<int> {};

TEST_P(LoopbackTransfer, KnownSizesShowAsPayloadBytes) {
  Listener l(GetParam());
  ASSERT_TRUE(l.ok);
  constexpr size_t kSent = 300'000, kReceived = 12'345;
  Signal done, quit;
  pid_t child = spawn([&] {
    int c = l.connect_new();
    if (c < 0) _exit(2);
    write_all(c, kSent);
    if (read_exactly(c, kReceived) != kReceived) _exit(4);
    done.post();
    quit.await();
  });
  int s = accept(l.fd, nullptr, nullptr);
  ASSERT_GE(s, 0);
  EXPECT_EQ(read_exactly(s, kSent), kSent);
  write_all(s, kReceived);
  done.await();

  network_usage n = one(child);
  EXPECT_EQ(n.pid, child);
  EXPECT_EQ(n.tx_bytes, kSent);
  EXPECT_EQ(n.rx_bytes, kReceived);
  EXPECT_GT(n.tx_packets, 0u);
  EXPECT_GT(n.rx_packets, 0u);
  // The accepting side is ours: its counters mirror the child's.
  network_usage me = one(getpid());
  EXPECT_EQ(me.rx_bytes, kSent);
  EXPECT_EQ(me.tx_bytes, kReceived);
  quit.post();
  close(s);
}

INSTANTIATE_TEST_SUITE_P(Families, LoopbackTransfer, ::testing::Values(AF_INET, AF_INET6),
                         [](const auto& p) { return p.param == AF_INET ? "IPv4" : "IPv6"; });

TEST_F(KernelTest, ConnectionClosedBeforeThePassStillCounts) {
  Listener l(AF_INET);
  ASSERT_TRUE(l.ok);
  constexpr size_t kSent = 77'777;
  Signal connected, go, closed, quit;
  pid_t child = spawn([&] {
    int c = l.connect_new();
    if (c < 0) _exit(2);
    connected.post();
    go.await();
    write_all(c, kSent);
    close(c);
    closed.post();
    quit.await();
  });
  int s = accept(l.fd, nullptr, nullptr);
  ASSERT_GE(s, 0);
  connected.await();
  EXPECT_EQ(one(child).tx_bytes, 0u);  // the socket is known, with its owner
  go.post();
  closed.await();
  EXPECT_EQ(read_exactly(s, kSent + 1), kSent);  // up to the end of the stream
  close(s);
  // Both ends are closed: the dump no longer holds the child's socket, and
  // its counts since the last query come from its destroy event.
  network_usage n = one(child);
  EXPECT_EQ(n.pid, child);
  EXPECT_EQ(n.tx_bytes, kSent);
  EXPECT_GT(host.net.figures().destroy_events, 0u);
  quit.post();
}

TEST_F(KernelTest, ProcessWithoutSocketsGetsAnAllZeroBlock) {
  Signal quit;
  pid_t child = spawn([&] { quit.await(); });
  network_usage n = one(child);
  const network_usage zero{};
  EXPECT_EQ(std::memcmp(&n, &zero, sizeof n), 0);
  network_usage out;
  std::memset(&out, 0x5A, sizeof out);
  network_usage before = out;
  get_network_usage_pid(*ctx.tracker, child, &out, 0);
  EXPECT_EQ(std::memcmp(&out, &before, sizeof out), 0);
  quit.post();
}

TEST_F(KernelTest, UdpSocketsAreKnownWithoutCounters) {
  Signal ready, quit;
  pid_t child = spawn([&] {
    int u = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    socklen_t len = sizeof a;
    if (bind(u, reinterpret_cast<sockaddr*>(&a), len) != 0) _exit(2);
    getsockname(u, reinterpret_cast<sockaddr*>(&a), &len);
    char buf[512] = {};
    for (int i = 0; i < 10; ++i) sendto(u, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&a), len);
    ready.post();
    quit.await();
  });
  ready.await();
  network_usage n = one(child);
  EXPECT_EQ(n.pid, child);
  EXPECT_EQ(n.rx_packets + n.tx_packets + n.rx_bytes + n.tx_bytes, 0u);
  quit.post();
}

TEST_F(KernelTest, SharedSocketGoesToItsNewestHolder) {
  Listener l(AF_INET);
  ASSERT_TRUE(l.ok);
  int c = l.connect_new();
  ASSERT_GE(c, 0);
  int s = accept(l.fd, nullptr, nullptr);
  Signal quit;
  pid_t child = spawn([&] { quit.await(); });  // inherits c and s
  write_all(c, 1000);
  EXPECT_EQ(read_exactly(s, 1000), 1000u);
  auto blocks = pass({getpid(), child});
  const network_usage& kid = getpid() < child ? blocks[1] : blocks[0];
  EXPECT_EQ(kid.pid, child);
  EXPECT_EQ(kid.tx_bytes, 1000u);
  quit.post();
  close(c);
  close(s);
}

class IsolatedKernelTest : public KernelTest {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    if (!own_network_namespace()) GTEST_SKIP() << "no network namespace of our own";
    KernelTest::SetUp();
  }
};

TEST_F(IsolatedKernelTest, WithoutNewSocketsNoDescriptorIsRead) {
  Listener l(AF_INET);
  ASSERT_TRUE(l.ok);
  // The listener is found; sockets that no process here holds are given up
  // after a lookup at each level.
  for (int i = 0; i < 2; ++i) one(getpid());
  const auto before = host.net.figures();
  for (int i = 0; i < 3; ++i) one(getpid());
  const auto after = host.net.figures();
  EXPECT_EQ(after.owner_scans, before.owner_scans);
  EXPECT_EQ(after.links_read, before.links_read);
  EXPECT_EQ(after.fd_dirs_listed, before.fd_dirs_listed);
  EXPECT_EQ(after.queries, before.queries + 3);
}

TEST_F(KernelTest, CountersNeverGoDownAcrossQueries) {
  Listener l(AF_INET6);
  ASSERT_TRUE(l.ok);
  int c = l.connect_new();
  int s = accept(l.fd, nullptr, nullptr);
  network_usage last{};
  for (int round = 0; round < 5; ++round) {
    write_all(c, 10'000);
    read_exactly(s, 10'000);
    network_usage n = one(getpid());
    EXPECT_GE(n.tx_bytes, last.tx_bytes);
    EXPECT_GE(n.tx_packets, last.tx_packets);
    EXPECT_GE(n.rx_packets, last.rx_packets);
    EXPECT_EQ(n.tx_bytes, 10'000u * (round + 1));
    last = n;
  }
  close(c);
  close(s);
}

// The smallest destroy-group buffer the kernel takes: a burst of closing
// sockets overruns it.
class OverrunKernelTest : public KernelTest {
 protected:
  OverrunKernelTest() : KernelTest(1) {}
};

TEST_F(OverrunKernelTest, LostDestroyEventsLeaveThePolledCounts) {
  Listener l(AF_INET);
  ASSERT_TRUE(l.ok);
  constexpr int kConnections = 200;
  std::vector<std::pair<int, int>> pairs;
  for (int i = 0; i < kConnections; ++i) {
    int c = l.connect_new();
    ASSERT_GE(c, 0);
    int s = accept(l.fd, nullptr, nullptr);
    write_all(c, 100);
    read_exactly(s, 100);
    pairs.emplace_back(c, s);
  }
  network_usage polled = one(getpid());
  EXPECT_EQ(polled.tx_bytes, 100u);
  for (auto& [c, s] : pairs) {
    write_all(c, 50);  // not polled: only a destroy event would carry it
    close(c);
    close(s);
  }
  // The kernel sends destroy events from a work queue, a burst far beyond
  // what the buffer holds: query until the overrun has been seen.
  network_usage after{};
  ASSERT_TRUE(tavo::testing::wait_until([&] {
    after = one(getpid());
    return host.net.figures().destroy_overruns > 0;
  }));
  EXPECT_EQ(after.pid, getpid());
  EXPECT_GE(after.tx_bytes, polled.tx_bytes) << "counters never go down";
  EXPECT_LE(after.tx_bytes, 150u);
  EXPECT_GT(host.net.figures().destroy_overruns, 0u);
  // The library goes on: a later transfer still shows.
  int c = l.connect_new();
  int s = accept(l.fd, nullptr, nullptr);
  write_all(c, 5000);
  read_exactly(s, 5000);
  network_usage later = one(getpid());
  EXPECT_EQ(later.tx_bytes, 5000u);
  close(c);
  close(s);
}

}  // namespace
}  // namespace tavo::netusage
