// The network group through the exported functions, on the real kernel.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ostream>
#include <vector>

#include "support/child_process.h"
#include "support/loopback_udp.h"
#include "tavosample.h"

namespace {

// A loopback connection to ourselves that has moved `n` bytes one way.
struct Connection {
  explicit Connection(size_t n) {
    int l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(bind(l, reinterpret_cast<sockaddr*>(&a), len), 0);
    EXPECT_EQ(listen(l, 1), 0);
    getsockname(l, reinterpret_cast<sockaddr*>(&a), &len);
    c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(connect(c, reinterpret_cast<sockaddr*>(&a), len), 0);
    s = accept(l, nullptr, nullptr);
    close(l);
    std::vector<char> buf(n, 'z');
    EXPECT_EQ(write(c, buf.data(), n), static_cast<ssize_t>(n));
    size_t got = 0;
    while (got < n) {
      ssize_t r = read(s, buf.data(), n - got);
      if (r <= 0) break;
      got += static_cast<size_t>(r);
    }
    EXPECT_EQ(got, n);
    // Read is not yet acknowledged: the sender's counts are whole once no
    // byte waits for its ACK.
    EXPECT_TRUE(tavo::testing::wait_until([this] {
      tcp_info ti{};
      socklen_t ti_len = sizeof ti;
      return getsockopt(c, IPPROTO_TCP, TCP_INFO, &ti, &ti_len) == 0 && ti.tcpi_unacked == 0;
    }));
  }
  ~Connection() {
    close(c);
    close(s);
  }
  int c = -1, s = -1;
};

TEST(NetworkApi, FirstSingleSampleStartsTheTrackerAndSeesEarlierTraffic) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  Connection conn(4321);
  tavo_task_sample rec;
  ASSERT_EQ(tavo_sample_pid(getpid(), &rec, 0, TAVO_SAMPLE_NETWORK), 0);
  EXPECT_EQ(rec.network.pid, getpid());
  EXPECT_EQ(rec.network.tx_bytes, 4321u);
  EXPECT_EQ(rec.network.rx_bytes, 4321u);
}

TEST(NetworkApi, PassFillsTheNetworkBlockOfItsRecords) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  tavo_samples* set = tavo_samples_init(TAVO_SAMPLE_NETWORK);
  ASSERT_NE(set, nullptr);
  Connection conn(100'000);
  int32_t n = tavo_samples_sample(set);
  ASSERT_GT(n, 0);
  const tavo_task_sample* mine = nullptr;
  for (int32_t i = 0; i < n; ++i) {
    const tavo_task_sample* r = tavo_samples_get(set, i);
    if (r->pid == getpid()) mine = r;
    // Known processes carry their own pid; unknown ones a zero block.
    ASSERT_TRUE(r->network.pid == r->pid || r->network.pid == 0) << r->pid;
  }
  ASSERT_NE(mine, nullptr);
  EXPECT_EQ(mine->network.tx_bytes, 100'000u);
  tavo_samples_destroy(set);
}

TEST(NetworkApi, ExportedQueriesAfterAnExplicitStart) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  network_usage_init();
  network_usage_init();  // the same tracker: the start goes through one guard
  Connection conn(2222);
  network_usage out;
  std::memset(&out, 0, sizeof out);
  get_network_usage_pid(getpid(), &out, 0);
  EXPECT_EQ(out.pid, getpid());
  EXPECT_EQ(out.tx_bytes, 2222u);
  get_network_usage(nullptr, 0);
}

TEST(NetworkApi, TotalsSumTheConnectionsOfAProcessAfterAPass) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  network_usage out;
  std::memset(&out, 0x5A, sizeof out);
  const network_usage before = out;
  EXPECT_EQ(tavo_network_totals(getpid(), &out), -1) << "the tracker has not started";
  EXPECT_STREQ(tavo_network_source(), "none");
  EXPECT_EQ(std::memcmp(&out, &before, sizeof out), 0);
  tavo_samples* set = tavo_samples_init(TAVO_SAMPLE_NETWORK);
  ASSERT_NE(set, nullptr);
  {
    Connection one(30'000), two(50'000);
    ASSERT_GT(tavo_samples_sample(set), 0);
  }
  ASSERT_EQ(tavo_network_totals(getpid(), &out), 0);
  EXPECT_EQ(out.pid, getpid());
  EXPECT_EQ(out.reserved0, 0u);
  EXPECT_EQ(out.tx_bytes, 80'000u);
  EXPECT_EQ(out.rx_bytes, 80'000u);
  EXPECT_EQ(tavo_network_totals(getpid(), nullptr), -1);
  // Both connections have closed: the totals hold after the next pass.
  ASSERT_GT(tavo_samples_sample(set), 0);
  ASSERT_EQ(tavo_network_totals(getpid(), &out), 0);
  EXPECT_EQ(out.tx_bytes, 80'000u);
  tavo_samples_destroy(set);
}

// A child holding both ends of two loopback connections; told to go, it
// moves kSmall bytes over one and kLarge over the other, then, told again,
// closes the small one.
constexpr size_t kSmall = 30'000, kLarge = 50'000;

void two_connections(tavo::testing::Child& self) {
  int l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (bind(l, reinterpret_cast<sockaddr*>(&a), len) != 0 || listen(l, 2) != 0 ||
      getsockname(l, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    _exit(2);
  int ends[2][2];
  for (auto& e : ends) {
    e[0] = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connect(e[0], reinterpret_cast<sockaddr*>(&a), len) != 0) _exit(3);
    e[1] = accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
    if (e[1] < 0) _exit(4);
  }
  self.signal();
  if (!self.wait()) _exit(0);
  const size_t sizes[2] = {kSmall, kLarge};
  std::vector<char> buf(kLarge, 'n');
  for (int k = 0; k < 2; ++k) {
    if (write(ends[k][0], buf.data(), sizes[k]) != static_cast<ssize_t>(sizes[k])) _exit(5);
    for (size_t got = 0; got < sizes[k];) {
      ssize_t r = read(ends[k][1], buf.data(), sizes[k] - got);
      if (r <= 0) _exit(6);
      got += static_cast<size_t>(r);
    }
  }
  self.signal();
  if (!self.wait()) _exit(0);
  close(ends[0][0]);
  close(ends[0][1]);
  self.signal();
  tavo::testing::sleep_forever();
}

uint64_t boottime_ns() {
  timespec ts{};
  clock_gettime(CLOCK_BOOTTIME, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1'000'000'000u + static_cast<uint64_t>(ts.tv_nsec);
}

// How a single-process caller gets fresh counts.
struct RefreshRoute {
  const char* name;
  bool sampler;  // tavo_sample_task with a due timestamp, else get_network_usage_pid with 0
};
void PrintTo(const RefreshRoute& r, std::ostream* os) { *os << r.name; }
class TotalsAfterSingleRefresh : public ::testing::TestWithParam<RefreshRoute> {};

// Without a pass, the totals still sum every connection of the process,
// closed ones included, as of the last single-process refresh.
TEST_P(TotalsAfterSingleRefresh, SumEveryConnection) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  tavo::testing::Child child(two_connections);
  ASSERT_TRUE(child.wait());
  uint32_t task = 0;
  ASSERT_EQ(tavo_task_for_pid(child.pid(), &task), 0);
  // The first sample starts the tracker. Each later one is stamped a second
  // on, so that its refresh is due without waiting for the clock.
  uint64_t stamp = boottime_ns();
  tavo_task_sample rec;
  ASSERT_EQ(tavo_sample_task(task, &rec, stamp, TAVO_SAMPLE_NETWORK), 0);
  auto refresh = [&] {
    if (GetParam().sampler) {
      stamp += 1'000'000'000;
      ASSERT_EQ(tavo_sample_task(task, &rec, stamp, TAVO_SAMPLE_NETWORK), 0);
    } else {
      std::memset(&rec, 0, sizeof rec);
      get_network_usage_pid(child.pid(), &rec.network, 0);
    }
  };
  child.signal();
  ASSERT_TRUE(child.wait());
  refresh();
  EXPECT_EQ(rec.network.tx_bytes, kLarge) << "the record holds the busiest connection";
  network_usage sum;
  std::memset(&sum, 0, sizeof sum);
  ASSERT_EQ(tavo_network_totals(child.pid(), &sum), 0);
  EXPECT_EQ(sum.pid, child.pid());
  EXPECT_EQ(sum.tx_bytes, kSmall + kLarge);
  EXPECT_EQ(sum.rx_bytes, kSmall + kLarge);

  child.signal();
  ASSERT_TRUE(child.wait());
  refresh();
  std::memset(&sum, 0, sizeof sum);
  ASSERT_EQ(tavo_network_totals(child.pid(), &sum), 0);
  EXPECT_EQ(sum.tx_bytes, kSmall + kLarge) << "a closed connection still counts";
  EXPECT_EQ(sum.rx_bytes, kSmall + kLarge);
  tavo_task_release(task);
}

constexpr RefreshRoute kRefreshRoutes[] = {{"Sampler", true}, {"Lookup", false}};
INSTANTIATE_TEST_SUITE_P(NetworkApi, TotalsAfterSingleRefresh, ::testing::ValuesIn(kRefreshRoutes),
                         [](const auto& p) { return std::string(p.param.name); });

// Each test is its own process: the switch is read when the tracker starts.
TEST(NetworkApi, SourceIsNamedAndTheSwitchTurnsBpfOff) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  const bool off = std::getenv("TAVO_NO_BPF") != nullptr;
  network_usage_init();
  const char* source = tavo_network_source();
  ASSERT_NE(source, nullptr);
  if (off) {
    EXPECT_STREQ(source, "sock_diag");
  } else {
    EXPECT_TRUE(std::strcmp(source, "bpf+sock_diag") == 0 || std::strcmp(source, "sock_diag") == 0)
        << source;
  }
}

// More processes on one socket than the kernel-side storage counts apart:
// the traffic it cannot credit is told by the exported call.
TEST(NetworkApi, TrafficNoProcessIsCreditedWithIsCounted) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  EXPECT_EQ(tavo_network_uncounted(), 0u) << "the tracker has not started";
  network_usage_init();
  if (std::strcmp(tavo_network_source(), "bpf+sock_diag") != 0) {
    EXPECT_EQ(tavo_network_uncounted(), 0u);
    GTEST_SKIP() << "no BPF: nothing is lost this way";
  }
  sockaddr_in a{};
  const int u = tavo::testing::loopback_udp(&a);
  ASSERT_GE(u, 0) << std::strerror(errno);
  const socklen_t len = sizeof a;
  const uint64_t before = tavo_network_uncounted();
  constexpr int kUsers = 5, kEach = 3;  // one more than a socket counts apart
  int hold[2];
  ASSERT_EQ(pipe(hold), 0);
  std::vector<pid_t> users;
  for (int i = 0; i < kUsers; ++i) {
    int sent[2];
    ASSERT_EQ(pipe(sent), 0);
    pid_t c = fork();
    if (c == 0) {
      char buf[32] = {};
      for (int k = 0; k < kEach; ++k)
        sendto(u, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&a), len);
      (void)!write(sent[1], "x", 1);
      close(hold[1]);
      char x;
      (void)!read(hold[0], &x, 1);  // alive, so that its slot stays its own
      _exit(0);
    }
    ASSERT_GT(c, 0);
    users.push_back(c);
    char x;
    ASSERT_EQ(read(sent[0], &x, 1), 1);  // one after the other: the last finds no slot
    close(sent[0]);
    close(sent[1]);
  }
  EXPECT_GE(tavo_network_uncounted() - before, uint64_t{kEach});
  close(hold[1]);
  for (pid_t c : users) waitpid(c, nullptr, 0);
  close(hold[0]);
  close(u);
}

TEST(NetworkApi, WithTheSwitchSetTheSourceIsSockDiag) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  ASSERT_EQ(setenv("TAVO_NO_BPF", "1", 1), 0);
  network_usage_init();
  EXPECT_STREQ(tavo_network_source(), "sock_diag");
}

}  // namespace
