// Lookups, bulk merges and handlers at once, on real threads: meant to run
// under ThreadSanitizer as well as plainly. A torn or lost record shows as an
// inconsistent one: every source reports bytes equal to ten times its packets.
#include <gtest/gtest.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "host/host_wrapper.h"
#include "host/emulated/dispatch.h"
#include "host/linux/network/netstats_linux.h"
#include "host/testing/fake_netstats.h"
#include "netusage/queries.h"
#include "netusage/tracker.h"
#include "sampling/context.h"

namespace tavo::netusage {
namespace {

using host::SourceCounts;
using host::SourceDescription;

class ThreadHost : public host::HostWrapper {
 public:
  explicit ThreadHost(host::NetStats* ns) : HostWrapper(nullptr), net_(ns) {}
  // The Linux dispatch layer, as the library's own host uses it.
  std::unique_ptr<host::Queue> queue_create(const char* label) override {
    return host::emulated::make_serial_queue(label);
  }
  std::unique_ptr<host::Semaphore> semaphore_create(long v) override {
    return host::emulated::make_posix_semaphore(v);
  }
  host::NetStats* netstats() override { return net_; }
  uint64_t absolute_time() override {
    timespec ts;
    clock_gettime(CLOCK_BOOTTIME, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1'000'000'000u + static_cast<uint64_t>(ts.tv_nsec);
  }

 private:
  host::NetStats* net_;
};

bool consistent(const network_usage& n, int32_t pid) {
  return n.pid == pid && n.reserved0 == 0 && n.rx_bytes == 10 * n.rx_packets &&
         n.tx_bytes == 10 * n.tx_packets;
}

SourceCounts report(uint64_t packets) { return SourceCounts{packets, packets * 10, packets, packets * 10}; }

TEST(Concurrency, LookupsBulkMergesAndHandlersOverTheFake) {
  host::fake::FakeNetStats net;
  ThreadHost host(&net);
  Context ctx(host);
  constexpr int kPids = 16;
  std::vector<int> ids;
  for (int pid = 1; pid <= kPids + 4; ++pid) ids.push_back(net.add_source(SourceDescription{pid}, report(1)));
  network_usage_init(ctx);
  Tracker& t = *ctx.tracker;

  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int k = 0; k < 3; ++k) {
    threads.emplace_back([&, k] {
      uint64_t ts = 1;
      for (int i = 0; i < 400 && !stop; ++i) {
        int32_t pid = 1 + (i + k) % kPids;
        network_usage out{};
        // Mostly inside the interval, sometimes due, sometimes forced.
        ts += (i % 7 == 0) ? NETWORK_REFRESH_INTERVAL : 1000;
        get_network_usage_pid(t, pid, &out, (i % 11 == 0) ? 0 : ts);
        if (out.pid != 0 && !consistent(out, pid)) ++bad;
      }
    });
  }
  for (int k = 0; k < 2; ++k) {
    threads.emplace_back([&] {
      std::vector<tavo_task_sample> recs(kPids);
      for (int i = 0; i < 100 && !stop; ++i) {
        for (int j = 0; j < kPids; ++j) {
          std::memset(&recs[j], 0, sizeof recs[j]);
          recs[j].pid = j + 1;
        }
        get_network_usage(t, recs.data(), kPids);
        for (int j = 0; j < kPids; ++j)
          if (recs[j].network.pid != 0 && !consistent(recs[j].network, j + 1)) ++bad;
      }
    });
  }
  std::thread mutator([&] {
    uint64_t packets = 2;
    for (int i = 0; i < 600; ++i) {
      int id = ids[static_cast<size_t>(i) % ids.size()];
      net.set_counts(id, report(packets++));
      if (i % 50 == 49) {
        net.remove_source(id);
        ids[static_cast<size_t>(i) % ids.size()] =
            net.add_source(SourceDescription{1 + i % (kPids + 4)}, report(packets++));
      }
    }
  });
  mutator.join();
  for (auto& th : threads) th.join();
  get_network_usage(t, nullptr, 0);  // lets the last handlers run
  EXPECT_EQ(bad.load(), 0);
  EXPECT_FALSE(net.misuse());
}

TEST(Concurrency, OverlappingQueriesOverTheKernel) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  host::linux_backend::LinuxNetStats net;
  ThreadHost host(&net);
  Context ctx(host);
  network_usage_init(ctx);
  Tracker& t = *ctx.tracker;
  const int32_t me = getpid();
  std::vector<std::thread> threads;
  for (int k = 0; k < 3; ++k) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        tavo_task_sample rec{};
        rec.pid = me;
        get_network_usage(t, &rec, 1);
        network_usage out{};
        get_network_usage_pid(t, me, &out, 0);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_GE(net.figures().queries, 121u);
}

}  // namespace
}  // namespace tavo::netusage
