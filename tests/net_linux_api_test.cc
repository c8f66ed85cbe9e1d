// The network group through the exported functions, on the real kernel.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <vector>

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

TEST(NetworkApi, WithTheSwitchSetTheSourceIsSockDiag) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  ASSERT_EQ(setenv("TAVO_NO_BPF", "1", 1), 0);
  network_usage_init();
  EXPECT_STREQ(tavo_network_source(), "sock_diag");
}

}  // namespace
