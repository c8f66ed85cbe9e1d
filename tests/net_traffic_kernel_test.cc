// Traffic of processes on the real kernel, with the BPF source and without:
// exact UDP counts, a connection that opens and closes between two passes,
// traffic in namespaces of the test's own (over loopback and a veth pair),
// a reused pid, an abortive close, the peer's FIN, four connections summed.
// Needs root; namespaces, veth pairs and programs go with the test.
#include <dirent.h>
#include <linux/sched.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "host/linux/network/sock_traffic_types.h"
#include "host/linux/network/net_namespaces.h"
#include "host/linux/network/net_owners.h"
#include "netusage/queries.h"
#include "netusage/tracker.h"
#include "sampling/context.h"
#include "support/net_kernel.h"
#include "support/loopback_udp.h"

namespace tavo::netusage {
namespace {

using host::linux_backend::NetStatsOptions;
using testing::KernelHost;
using testing::Listener;
using testing::own_network_namespace;
using testing::read_exactly;
using testing::Signal;
using testing::write_all;

enum class Source { kBpf, kSockDiag };

NetStatsOptions options_for(Source s) {
  NetStatsOptions o;
  o.bpf = s == Source::kBpf;
  return o;
}

class TrafficTest : public ::testing::Test {
 protected:
  explicit TrafficTest(Source source = Source::kBpf) : source_(source), host(options_for(source)) {}

  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    network_usage_init(ctx);
    if (source_ == Source::kBpf && std::string(host.net.source_name()) != "bpf+sock_diag")
      GTEST_SKIP() << "BPF programs not loaded (TAVO_NO_BPF=1, no rights, or the kernel refused them)";
  }
  void TearDown() override {
    for (pid_t c : children) {
      kill(c, SIGKILL);
      waitpid(c, nullptr, 0);
    }
  }
  // A pass's merge for these pids; returns each pid's network block.
  std::vector<network_usage> pass(std::vector<int32_t> pids) {
    std::vector<int32_t> sorted = pids;
    std::sort(sorted.begin(), sorted.end());
    std::vector<tavo_task_sample> recs(sorted.size());
    for (size_t i = 0; i < sorted.size(); ++i) {
      std::memset(&recs[i], 0, sizeof recs[i]);
      recs[i].pid = sorted[i];
    }
    get_network_usage(*ctx.tracker, recs.data(), static_cast<int32_t>(recs.size()));
    std::vector<network_usage> out;
    for (int32_t pid : pids)
      for (auto& r : recs)
        if (r.pid == pid) out.push_back(r.network);
    return out;
  }
  network_usage one(int32_t pid) { return pass({pid})[0]; }
  network_usage totals(int32_t pid) {
    network_usage t{};
    get_network_totals(*ctx.tracker, pid, &t);
    return t;
  }
  // Passes until `done` holds, at most `bound` of them: the kernel sends
  // destroy events a little after a close, later on a loaded host.
  void pass_until(const std::function<bool()>& done, int bound = 100) {
    for (int i = 0; i < bound && !done(); ++i) {
    }
  }
  pid_t spawn(const std::function<void()>& body) {
    pid_t pid = fork();
    if (pid == 0) {
      body();
      _exit(0);
    }
    children.push_back(pid);
    return pid;
  }
  void reap(pid_t pid) {
    waitpid(pid, nullptr, 0);
    children.erase(std::remove(children.begin(), children.end(), pid), children.end());
  }

  Source source_;
  KernelHost host;
  Context ctx{host};
  std::vector<pid_t> children;
};

class EitherSource : public TrafficTest, public ::testing::WithParamInterface<Source> {
 protected:
  EitherSource() : TrafficTest(GetParam()) {}
};

std::string source_label(const ::testing::TestParamInfo<Source>& p) {
  return p.param == Source::kBpf ? "Bpf" : "SockDiag";
}

// --- UDP ----------------------------------------------------------------------

class UdpTraffic : public TrafficTest, public ::testing::WithParamInterface<int> {};

TEST_P(UdpTraffic, DatagramsAndBytesAreExactForSenderAndReceiver) {
  const int family = GetParam();
  constexpr int kDatagrams = 1000, kBatch = 50;
  constexpr size_t kSize = 1200;
  int rx = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_storage addr{};
  socklen_t len;
  if (family == AF_INET) {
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
  ASSERT_EQ(bind(rx, reinterpret_cast<sockaddr*>(&addr), len), 0);
  ASSERT_EQ(getsockname(rx, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  // In batches that the receive buffer holds: loopback drops what overflows.
  Signal sent, read_back, done_tx, done_rx, quit;
  pid_t receiver = spawn([&] {
    char buf[2048];
    for (int b = 0; b < kDatagrams / kBatch; ++b) {
      sent.await();
      for (int i = 0; i < kBatch; ++i)
        if (recv(rx, buf, sizeof buf, 0) != static_cast<ssize_t>(kSize)) _exit(2);
      read_back.post();
    }
    done_rx.post();
    quit.await();
  });
  pid_t sender = spawn([&] {
    int tx = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    char buf[kSize] = {};
    for (int b = 0; b < kDatagrams / kBatch; ++b) {
      for (int i = 0; i < kBatch; ++i)
        if (sendto(tx, buf, kSize, 0, reinterpret_cast<sockaddr*>(&addr), len) !=
            static_cast<ssize_t>(kSize))
          _exit(2);
      sent.post();
      read_back.await();
    }
    done_tx.post();
    quit.await();
  });
  close(rx);
  done_tx.await();
  done_rx.await();

  auto blocks = pass({sender, receiver});
  const network_usage& s = blocks[0];
  const network_usage& r = blocks[1];
  EXPECT_EQ(s.pid, sender);
  EXPECT_EQ(s.tx_packets, static_cast<uint64_t>(kDatagrams));
  EXPECT_EQ(s.tx_bytes, kDatagrams * kSize);
  EXPECT_EQ(s.rx_packets + s.rx_bytes, 0u);
  EXPECT_EQ(r.pid, receiver);
  EXPECT_EQ(r.rx_packets, static_cast<uint64_t>(kDatagrams));
  EXPECT_EQ(r.rx_bytes, kDatagrams * kSize);
  EXPECT_EQ(r.tx_packets + r.tx_bytes, 0u);
  EXPECT_EQ(totals(sender).tx_bytes, kDatagrams * kSize);
  quit.post();
  quit.post();
}

INSTANTIATE_TEST_SUITE_P(Families, UdpTraffic, ::testing::Values(AF_INET, AF_INET6),
                         [](const auto& p) { return p.param == AF_INET ? "IPv4" : "IPv6"; });

TEST_F(TrafficTest, ClosedUdpSocketKeepsItsCountsInTheTotals) {
  Signal done, quit;
  pid_t child = spawn([&] {
    for (int round = 0; round < 3; ++round) {
      int u = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t len = sizeof a;
      bind(u, reinterpret_cast<sockaddr*>(&a), len);
      getsockname(u, reinterpret_cast<sockaddr*>(&a), &len);
      char buf[100] = {};
      for (int i = 0; i < 10; ++i) sendto(u, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&a), len);
      close(u);
    }
    done.post();
    quit.await();
  });
  done.await();
  network_usage r = one(child);
  EXPECT_EQ(r.tx_packets, 10u) << "the record keeps one socket's count";
  network_usage t = totals(child);
  EXPECT_EQ(t.tx_packets, 30u);
  EXPECT_EQ(t.tx_bytes, 3000u);
  one(child);  // the closed sockets' entries are gone; the totals are not
  EXPECT_EQ(totals(child).tx_bytes, 3000u);
  quit.post();
}

// --- Connections ----------------------------------------------------------------

TEST_F(TrafficTest, ConnectionOpenedAndClosedBetweenPassesCounts) {
  Listener l(AF_INET);
  ASSERT_TRUE(l.ok);
  constexpr size_t kMiB = 1 << 20;
  one(getpid());  // a pass before the connection exists
  Signal closed, quit;
  pid_t child = spawn([&] {
    int c = l.connect_new();
    if (c < 0) _exit(2);
    write_all(c, kMiB);
    close(c);
    closed.post();
    quit.await();
  });
  int s = accept(l.fd, nullptr, nullptr);
  ASSERT_GE(s, 0);
  EXPECT_EQ(read_exactly(s, kMiB + 1), kMiB);
  close(s);
  closed.await();
  // Neither end was ever in a dump: the destroy events name the cookies, and
  // BPF the processes that used them.
  network_usage n{}, me{};
  pass_until([&] {
    auto blocks = pass({child, getpid()});
    n = blocks[0];
    me = blocks[1];
    return n.tx_bytes == kMiB && me.rx_bytes == kMiB;
  });
  EXPECT_EQ(n.pid, child);
  EXPECT_EQ(n.tx_bytes, kMiB);
  EXPECT_EQ(me.rx_bytes, kMiB) << "payload only, without the FIN";
  quit.post();
}

TEST_P(EitherSource, PeersFinIsNoPayloadByte) {
  Listener l(AF_INET6);
  ASSERT_TRUE(l.ok);
  constexpr size_t kSent = 12'345;
  Signal quit;
  pid_t child = spawn([&] {
    int c = l.connect_new();
    if (c < 0) _exit(2);
    write_all(c, kSent);
    close(c);
    quit.await();
  });
  int s = accept(l.fd, nullptr, nullptr);
  ASSERT_GE(s, 0);
  EXPECT_EQ(read_exactly(s, kSent + 1), kSent);  // up to the FIN
  // The socket's holder may take a pass or two to be found on a busy machine.
  network_usage open_counts{};
  pass_until([&] {
    open_counts = one(getpid());
    return open_counts.rx_bytes == kSent;
  });
  EXPECT_EQ(open_counts.rx_bytes, kSent);  // CLOSE_WAIT
  close(s);
  network_usage me{};
  pass_until([&] {
    me = one(getpid());
    return host.net.figures().destroy_events > 0;
  });
  EXPECT_EQ(me.rx_bytes, kSent);  // closed, from the destroy event
  EXPECT_EQ(totals(getpid()).rx_bytes, kSent);
  quit.post();
  (void)child;
}

TEST_P(EitherSource, AbortiveCloseNeverMakesACounterJump) {
  Listener l(AF_INET);
  ASSERT_TRUE(l.ok);
  Signal sent, go, closed, quit;
  pid_t child = spawn([&] {
    int c = l.connect_new();
    if (c < 0) _exit(2);
    write_all(c, 100'000);
    sent.post();
    go.await();
    linger lg{1, 0};
    setsockopt(c, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    close(c);  // a reset; the kernel zeroes the socket's counters
    closed.post();
    quit.await();
  });
  int s = accept(l.fd, nullptr, nullptr);
  ASSERT_GE(s, 0);
  sent.await();
  EXPECT_EQ(read_exactly(s, 100'000), 100'000u);
  const network_usage before = one(child);
  ASSERT_GT(before.tx_packets, 0u);
  go.post();
  closed.await();
  network_usage after{};
  const uint64_t events = host.net.figures().destroy_events;
  pass_until([&] {
    after = one(child);
    return host.net.figures().destroy_events > events;
  });
  EXPECT_EQ(after.tx_packets, before.tx_packets) << "4,294,967,296 is a 32-bit wrap read";
  EXPECT_EQ(after.rx_packets, before.rx_packets);
  EXPECT_EQ(after.tx_bytes, 100'000u);
  EXPECT_LT(totals(child).tx_packets, 1ull << 32);
  close(s);
  quit.post();
}

TEST_P(EitherSource, FourBusyConnectionsAreSummedInTheTotals) {
  Listener l(AF_INET);
  ASSERT_TRUE(l.ok);
  constexpr size_t kEach = 100'000;
  Signal done, quit;
  pid_t child = spawn([&] {
    int c[4];
    for (int& fd : c) {
      fd = l.connect_new();
      if (fd < 0) _exit(2);
    }
    for (int fd : c) write_all(fd, kEach);
    done.post();
    quit.await();
  });
  for (int i = 0; i < 4; ++i) {
    int s = accept(l.fd, nullptr, nullptr);
    ASSERT_GE(s, 0);
    EXPECT_EQ(read_exactly(s, kEach), kEach);
    close(s);
  }
  done.await();
  network_usage r = one(child);
  EXPECT_EQ(r.tx_bytes, kEach) << "the record keeps the largest socket's count";
  EXPECT_EQ(totals(child).tx_bytes, 4 * kEach);
  quit.post();
}

// --- Process instances ----------------------------------------------------------

// clone3 with set_tid: a new process on a pid of our choosing.
pid_t spawn_on_pid(pid_t pid, const std::function<void()>& body) {
  clone_args args{};
  args.exit_signal = SIGCHLD;
  args.set_tid = reinterpret_cast<uint64_t>(&pid);
  args.set_tid_size = 1;
  long r = syscall(SYS_clone3, &args, sizeof args);
  if (r == 0) {
    body();
    _exit(0);
  }
  return static_cast<pid_t>(r);
}

uint64_t boottime_ticks() {
  timespec ts;
  clock_gettime(CLOCK_BOOTTIME, &ts);
  const uint64_t ns = static_cast<uint64_t>(ts.tv_sec) * 1'000'000'000u + ts.tv_nsec;
  return ns / (1'000'000'000u / static_cast<uint64_t>(sysconf(_SC_CLK_TCK)));
}

TEST_P(EitherSource, ReusedPidShowsNothingOfItsPredecessor) {
  Listener l(AF_INET);
  ASSERT_TRUE(l.ok);
  constexpr size_t kMiB = 1 << 20;
  Signal sent, go;
  pid_t first = spawn([&] {
    int c = l.connect_new();
    if (c < 0) _exit(2);
    write_all(c, kMiB);
    sent.post();
    go.await();
  });
  int s = accept(l.fd, nullptr, nullptr);
  ASSERT_GE(s, 0);
  EXPECT_EQ(read_exactly(s, kMiB), kMiB);
  sent.await();
  ASSERT_EQ(one(first).tx_bytes, kMiB);
  const uint64_t first_start = host::linux_backend::process_start_ticks("/proc", first);
  go.post();
  reap(first);
  close(s);
  // Start times have clock-tick resolution: the next holder starts later.
  while (boottime_ticks() <= first_start) sched_yield();

  Signal quit;
  pid_t second = spawn_on_pid(first, [&] { quit.await(); });
  if (second < 0) GTEST_SKIP() << "cannot take pid " << first << " again: " << std::strerror(errno);
  children.push_back(second);
  ASSERT_EQ(second, first);
  // It holds what it inherited (the listener, a socket without traffic):
  // nothing of its own has moved.
  network_usage n{};
  pass_until([&] {
    n = one(second);
    return n.tx_bytes == 0;
  });
  EXPECT_EQ(n.tx_bytes, 0u);
  EXPECT_EQ(n.tx_packets, 0u);
  EXPECT_EQ(n.rx_bytes, 0u);
  EXPECT_EQ(n.rx_packets, 0u);
  network_usage t{};
  get_network_totals(*ctx.tracker, second, &t);
  EXPECT_EQ(t.tx_bytes + t.tx_packets + t.rx_bytes + t.rx_packets, 0u);
  quit.post();
}

INSTANTIATE_TEST_SUITE_P(Sources, EitherSource, ::testing::Values(Source::kBpf, Source::kSockDiag),
                         source_label);

// --- Namespaces -------------------------------------------------------------------

TEST_P(EitherSource, TrafficInsideAnotherNamespaceCountsAndTheNamespaceIsDropped) {
  constexpr size_t kTcp = 300'000;
  constexpr int kDatagrams = 20;
  Signal ready, quit;
  pid_t child = spawn([&] {
    if (!own_network_namespace()) _exit(2);
    Listener l(AF_INET);
    if (!l.ok) _exit(2);
    int c = l.connect_new();
    int s = accept(l.fd, nullptr, nullptr);
    write_all(c, kTcp);
    if (read_exactly(s, kTcp) != kTcp) _exit(2);
    int u = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    bind(u, reinterpret_cast<sockaddr*>(&a), len);
    getsockname(u, reinterpret_cast<sockaddr*>(&a), &len);
    char buf[500] = {};
    for (int i = 0; i < kDatagrams; ++i) sendto(u, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&a), len);
    ready.post();
    quit.await();
  });
  ready.await();
  const uint64_t netns = host::linux_backend::netns_of("/proc", std::to_string(child).c_str());
  ASSERT_NE(netns, 0u);
  network_usage n = one(child);
  // Without BPF a bounded number of namespaces is dumped: a test beside this
  // one that holds a hundred of them crowds this one out until it ends; and
  // the sockets' holder is found by a scan of its own, which a loaded
  // machine can leave behind the first dump.
  for (int i = 0; i < 600 && !(host.net.dumps_namespace(netns) && n.pid == child); ++i) {
    usleep(100'000);
    n = one(child);
  }
  EXPECT_TRUE(host.net.dumps_namespace(netns));
  EXPECT_EQ(n.pid, child);
  EXPECT_EQ(n.tx_bytes, kTcp);
  EXPECT_EQ(n.rx_bytes, kTcp);
  const uint64_t udp = GetParam() == Source::kBpf ? kDatagrams * 500u : 0u;
  EXPECT_EQ(totals(child).tx_bytes, kTcp + udp);

  quit.post();
  reap(child);
  // A pass keeps a namespace that a process lives in at that moment: another
  // test's tracker walking it with its main thread does, for a moment. The
  // first pass that finds nobody there drops it.
  bool reused = false;
  for (int pass = 0; pass < 200; ++pass) {
    one(getpid());
    if (!host.net.dumps_namespace(netns)) break;
    // Its inode may already number a namespace that another process made.
    bool lived = false;
    host::linux_backend::for_each_process_netns(
        "/proc", [&](uint64_t ns, int32_t pid) { lived = lived || (ns == netns && pid != getpid()); });
    reused = lived && pass == 199;
    usleep(10'000);
  }
  EXPECT_TRUE(!host.net.dumps_namespace(netns) || reused) << "the namespace's socket was kept";
}

size_t open_descriptors() {
  size_t n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (readdir(d)) ++n;
    closedir(d);
  }
  return n;
}

// Any user can make network namespaces (a user namespace of its own): a
// hundred of them must neither grow the tracker's descriptors past its bound
// nor go unsaid.
TEST_P(EitherSource, NamespacesOfAnUnprivilegedUserKeepTheTrackerBounded) {
  constexpr int kNamespaces = 100;
  one(getpid());
  const size_t before = open_descriptors();
  Signal quit;
  for (int i = 0; i < kNamespaces; ++i) {
    Signal made;
    pid_t c = spawn([&] {
      const bool ok =
          setgid(65534) == 0 && setuid(65534) == 0 && unshare(CLONE_NEWUSER | CLONE_NEWNET) == 0;
      made.post();
      if (!ok) _exit(2);
      quit.await();
    });
    made.await();
    if (waitpid(c, nullptr, WNOHANG) != 0) GTEST_SKIP() << "user namespaces are not allowed here";
  }
  one(getpid());
  const auto f = host.net.figures();
  const size_t grown = open_descriptors() - std::min(before, open_descriptors());
  if (GetParam() == Source::kBpf) {
    // Namespaces without traffic cost nothing.
    EXPECT_LE(grown, 4u);
    EXPECT_EQ(f.namespaces_left_out, 0u);
  } else {
    EXPECT_LE(grown, 2 * NetStatsOptions::kMaxNamespaces + 4);
    EXPECT_GE(f.namespaces_left_out, kNamespaces - NetStatsOptions::kMaxNamespaces);
    EXPECT_EQ(host.net.namespaces_left_out(), f.namespaces_left_out);
  }
  for (int i = 0; i < kNamespaces; ++i) quit.post();
}

int run(const std::string& command) {
  int status = std::system((command + " >/dev/null 2>&1").c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(TrafficTest, VethPairBetweenTwoNamespaces) {
  if (run("command -v ip && command -v nsenter") != 0) GTEST_SKIP() << "needs ip and nsenter";
  constexpr size_t kSent = 200'000;
  Signal ready_a, ready_b, wired, listening, done_a, done_b, quit;
  // The server's side: 10.203.0.1 on its end of the pair.
  pid_t server = spawn([&] {
    if (!own_network_namespace()) _exit(2);
    ready_a.post();
    wired.await();
    int l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(5001);
    inet_pton(AF_INET, "10.203.0.1", &a.sin_addr);
    if (bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(l, 1) != 0) _exit(2);
    listening.post();
    int s = accept(l, nullptr, nullptr);
    if (read_exactly(s, kSent) != kSent) _exit(2);
    done_a.post();
    quit.await();
  });
  pid_t client = spawn([&] {
    if (!own_network_namespace()) _exit(2);
    ready_b.post();
    wired.await();
    listening.await();
    int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(5001);
    inet_pton(AF_INET, "10.203.0.1", &a.sin_addr);
    if (connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) _exit(2);
    write_all(c, kSent);
    done_b.post();
    quit.await();
  });
  ready_a.await();
  ready_b.await();
  const std::string a = std::to_string(server), b = std::to_string(client);
  ASSERT_EQ(run("ip link add tavo0 netns " + a + " type veth peer name tavo1 netns " + b), 0);
  ASSERT_EQ(run("nsenter -t " + a + " -n ip addr add 10.203.0.1/30 dev tavo0"), 0);
  ASSERT_EQ(run("nsenter -t " + a + " -n ip link set tavo0 up"), 0);
  ASSERT_EQ(run("nsenter -t " + b + " -n ip addr add 10.203.0.2/30 dev tavo1"), 0);
  ASSERT_EQ(run("nsenter -t " + b + " -n ip link set tavo1 up"), 0);
  wired.post();
  wired.post();
  done_b.await();
  done_a.await();
  auto blocks = pass({server, client});
  EXPECT_EQ(blocks[0].rx_bytes, kSent);
  EXPECT_EQ(blocks[1].tx_bytes, kSent);
  // The pair lives in the two namespaces only: it goes when they go.
  quit.post();
  quit.post();
  reap(server);
  reap(client);
}

// --- Without BPF ------------------------------------------------------------------

TEST(TrafficFallback, NoBpfSwitchLeavesSockDiagAlone) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  ASSERT_EQ(setenv("TAVO_NO_BPF", "1", 1), 0);
  KernelHost host(NetStatsOptions{});
  Context ctx{host};
  network_usage_init(ctx);
  EXPECT_STREQ(host.net.source_name(), "sock_diag");
  EXPECT_EQ(host.net.figures().bpf_sources, 0u);
  unsetenv("TAVO_NO_BPF");
}

// --- Counted where the bytes move (BPF) ------------------------------------------

// A connection that a reset ends: the bytes that arrived after the last
// pass were read, so they count, although the kernel's own counters of the
// connection are gone with the reset.
TEST_F(TrafficTest, ResetConnectionKeepsTheBytesReadAfterTheLastPass) {
  Listener l(AF_INET);
  ASSERT_TRUE(l.ok);
  constexpr size_t kFirst = 55'559, kLast = 4'444;
  Signal sent, go, closed, quit;
  pid_t client = spawn([&] {
    int c = l.connect_new();
    if (c < 0) _exit(2);
    write_all(c, kFirst);
    sent.post();
    go.await();
    write_all(c, kLast);
    linger lg{1, 0};
    setsockopt(c, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    close(c);
    closed.post();
    quit.await();
  });
  int s = accept(l.fd, nullptr, nullptr);
  ASSERT_GE(s, 0);
  sent.await();
  ASSERT_EQ(read_exactly(s, kFirst), kFirst);
  EXPECT_EQ(one(getpid()).rx_bytes, kFirst);
  go.post();
  closed.await();
  // The reset may come before or after the last bytes are taken: what was
  // received before it can be read.
  EXPECT_EQ(read_exactly(s, kLast + 1), kLast);
  network_usage me{};
  pass_until([&] {
    me = one(getpid());
    return me.rx_bytes == kFirst + kLast;
  });
  EXPECT_EQ(me.rx_bytes, kFirst + kLast);
  EXPECT_EQ(totals(getpid()).rx_bytes, kFirst + kLast);
  EXPECT_EQ(totals(client).tx_bytes, kFirst + kLast);
  close(s);
  quit.post();
}

// A connection shared after fork: each holder is credited with what it
// sent, not the newest holder with everything; and no process's descriptors
// are read to find out who that is.
TEST_F(TrafficTest, SocketSharedAfterForkIsCreditedToEachProcessThatUsedIt) {
  Listener l(AF_INET);
  ASSERT_TRUE(l.ok);
  constexpr size_t kParent = 70'000, kChild = 30'000;
  Signal parent_sent, child_sent, quit;
  pid_t parent = spawn([&] {
    int c = l.connect_new();
    if (c < 0) _exit(2);
    write_all(c, kParent);
    parent_sent.post();
    pid_t child = fork();
    if (child == 0) {
      write_all(c, kChild);
      child_sent.post();
      quit.await();
      _exit(0);
    }
    quit.await();
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
  });
  int s = accept(l.fd, nullptr, nullptr);
  ASSERT_GE(s, 0);
  parent_sent.await();
  child_sent.await();
  ASSERT_EQ(read_exactly(s, kParent + kChild), kParent + kChild);
  // The forked child is the parent's only child: find its pid.
  pid_t child = 0;
  {
    std::string path =
        "/proc/" + std::to_string(parent) + "/task/" + std::to_string(parent) + "/children";
    FILE* f = std::fopen(path.c_str(), "r");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fscanf(f, "%d", &child), 1);
    std::fclose(f);
  }
  auto blocks = pass({parent, child});
  EXPECT_EQ(blocks[0].tx_bytes, kParent);
  EXPECT_EQ(blocks[1].tx_bytes, kChild);
  EXPECT_EQ(host.net.figures().links_read, 0u) << "descriptors were read for owners";
  EXPECT_EQ(host.net.figures().fd_dirs_listed, 0u);
  close(s);
  quit.post();
  quit.post();
  reap(parent);
}

// More processes on one socket than its storage counts apart: the last
// one's traffic is not counted, and the count of what was not says so.
TEST_F(TrafficTest, TrafficThatCannotBeCountedIsCountedAsSuch) {
  sockaddr_in a{};
  const int u = tavo::testing::loopback_udp(&a);
  ASSERT_GE(u, 0) << std::strerror(errno);
  const socklen_t len = sizeof a;
  constexpr int kUsers = SOCK_TRAFFIC_SLOTS + 1;
  constexpr int kEach = 3;
  const uint64_t before = host.net.uncounted();
  Signal quit;
  std::vector<pid_t> users;
  for (int i = 0; i < kUsers; ++i) {
    Signal sent;
    users.push_back(spawn([&] {
      char buf[64] = {};
      for (int k = 0; k < kEach; ++k)
        sendto(u, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&a), len);
      sent.post();
      quit.await();
    }));
    sent.await();  // one after the other: the last one finds no free slot
  }
  auto blocks = pass(users);
  for (int i = 0; i < kUsers - 1; ++i) EXPECT_EQ(blocks[i].tx_packets, uint64_t{kEach}) << i;
  EXPECT_EQ(blocks[kUsers - 1].tx_packets, 0u);
  EXPECT_GE(host.net.uncounted() - before, uint64_t{kEach});
  EXPECT_EQ(host.net.figures().bpf_uncounted, host.net.uncounted());
  for (int i = 0; i < kUsers; ++i) quit.post();
  close(u);
}

// One socket inherited by one short-lived process after another, more of
// them than its storage counts at once: each is counted, as the slot of one
// that has exited goes to the next.
TEST_F(TrafficTest, SuccessiveUsersOfOneSocketAreAllCounted) {
  sockaddr_in a{};
  const int u = tavo::testing::loopback_udp(&a);
  ASSERT_GE(u, 0) << std::strerror(errno);
  const socklen_t len = sizeof a;
  constexpr int kUsers = 3 * SOCK_TRAFFIC_SLOTS, kEach = 3;
  for (int i = 0; i < kUsers; ++i) {
    Signal sent, go;
    pid_t user = spawn([&] {
      char buf[64] = {};
      for (int k = 0; k < kEach; ++k)
        sendto(u, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&a), len);
      sent.post();
      go.await();
    });
    sent.await();
    EXPECT_EQ(one(user).tx_packets, uint64_t{kEach}) << "user " << i;
    EXPECT_EQ(totals(user).tx_bytes, uint64_t{kEach} * 64) << "user " << i;
    go.post();
    reap(user);
  }
  // Not compared with `before`: the count is the machine's, and a test
  // beside this one that crowds a socket of its own adds to it; our users'
  // exact counts above tell that none of theirs was lost.
  close(u);
}

// Far more sockets than a table of a fixed size would hold: a sender
// started beside them is counted all the same.
TEST_F(TrafficTest, SenderBesideSeventyThousandSocketsIsCounted) {
  constexpr int kHolders = 8, kPerHolder = 9'000;
  constexpr int kDatagrams = 1'000;
  constexpr size_t kSize = 1'161;
  Signal quit;
  for (int h = 0; h < kHolders; ++h) {
    Signal filled;
    pid_t holder = spawn([&, h] {
      rlimit r{kPerHolder + 64, kPerHolder + 64};
      if (setrlimit(RLIMIT_NOFILE, &r) != 0) {
        filled.post();
        _exit(2);
      }
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t len = sizeof a;
      int sink = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      bind(sink, reinterpret_cast<sockaddr*>(&a), len);
      getsockname(sink, reinterpret_cast<sockaddr*>(&a), &len);
      char one_byte = 0;
      for (int i = 0; i < kPerHolder; ++i) {
        // An address of each holder's own: the ports of one would not do.
        sockaddr_in own{};
        own.sin_family = AF_INET;
        own.sin_addr.s_addr = htonl(0x7f010001u + (static_cast<uint32_t>(h) << 8));
        int u = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (u < 0 || bind(u, reinterpret_cast<sockaddr*>(&own), sizeof own) != 0) {
          filled.post();
          _exit(2);
        }
        sendto(u, &one_byte, 1, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&a), len);
      }
      filled.post();
      quit.await();
    });
    filled.await();
    ASSERT_EQ(waitpid(holder, nullptr, WNOHANG), 0)
        << "holder " << h << " could not open its sockets";
  }
  one(getpid());  // every holder's sockets are walked once
  Signal sent;
  pid_t sender = spawn([&] {
    int u = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(9);  // discard: nothing listens, nothing is queued
    std::vector<char> buf(kSize);
    for (int i = 0; i < kDatagrams; ++i)
      if (sendto(u, buf.data(), kSize, 0, reinterpret_cast<sockaddr*>(&a), sizeof a) !=
          static_cast<ssize_t>(kSize))
        _exit(2);
    sent.post();
    quit.await();
  });
  sent.await();
  EXPECT_EQ(one(sender).tx_bytes, kDatagrams * kSize);
  EXPECT_EQ(totals(sender).tx_packets, uint64_t{kDatagrams});
  for (int h = 0; h <= kHolders; ++h) quit.post();
}

}  // namespace
}  // namespace tavo::netusage
