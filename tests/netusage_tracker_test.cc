// The tracker, its two queries and the network group's steps over the fake
// framework. Queues run only when drained; a semaphore wait drains them and
// fails the test when nothing can satisfy it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include "host/testing/fake_netstats.h"
#include "host/testing/fake_host.h"
#include "host/host_wrapper.h"
#include "netusage/network_group.h"
#include "netusage/queries.h"
#include "netusage/tracker.h"
#include "sampling/context.h"
#include "sampling/sample_one.h"
#include "sampling/sample_set.h"

namespace tavo::netusage {
namespace {

using host::SourceCounts;
using host::SourceDescription;
using host::fake::FakeNetStats;

// The fake host, with the semaphores' signals written to a shared log so that
// a test can see their order against the handlers'.
class LoggedSemaphore : public host::Semaphore {
 public:
  LoggedSemaphore(std::unique_ptr<host::Semaphore> inner, std::vector<std::string>& log, int n)
      : inner_(std::move(inner)), log_(log), n_(n) {}
  void wait() override { inner_->wait(); }
  void signal() override {
    log_.push_back("signal " + std::to_string(n_));
    inner_->signal();
  }

 private:
  std::unique_ptr<host::Semaphore> inner_;
  std::vector<std::string>& log_;
  int n_;
};

class TestHost : public host::HostWrapper {
 public:
  TestHost() : HostWrapper(&fake) {
    fake.set_netstats(&net);
    fake.set_failure_handler([](const std::string& what) { ADD_FAILURE() << what; });
  }
  std::unique_ptr<host::Semaphore> semaphore_create(long value) override {
    return std::make_unique<LoggedSemaphore>(fake.semaphore_create(value), events, made_++);
  }
  void drain() { fake.drain(); }

  host::fake::FakeHost fake;
  FakeNetStats net;
  std::vector<std::string> events;

 private:
  int made_ = 0;
};

SourceCounts counts(uint64_t rxp, uint64_t rxb, uint64_t txp, uint64_t txb) {
  return SourceCounts{rxp, rxb, txp, txb};
}
SourceDescription owner(int32_t pid) { return SourceDescription{pid}; }

class TrackerTest : public ::testing::Test {
 protected:
  void start() { network_usage_init(ctx); }
  Tracker& tracker() { return *ctx.tracker; }
  // The entry of `pid`, read the way the bulk query reads it.
  const network_usage* entry(int32_t pid) { return tracker().usage_table.peek(pid); }
  // One full query, as a pass makes it, without touching the table.
  void refresh() { get_network_usage(tracker(), nullptr, 0); }

  TestHost host;
  Context ctx{host};
};

TEST_F(TrackerTest, StartUpCreatesItsStateAndWaitsForTheFirstQuery) {
  host.net.add_source(owner(7), counts(1, 2, 3, 4));
  start();
  EXPECT_EQ(host.fake.queue_labels(),
            (std::vector<std::string>{"ostra sample queue", "ostra update queue"}));
  EXPECT_EQ(host.fake.semaphore_values(), (std::vector<long>{0, 1}));
  EXPECT_EQ(host.net.queries(), 1);
  // The first query's descriptions have run by the time init returns.
  const network_usage* e = entry(7);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->pid, 7);
  EXPECT_EQ(e->reserved0, 0u);
  EXPECT_EQ(e->rx_packets, 1u);
  EXPECT_EQ(e->rx_bytes, 2u);
  EXPECT_EQ(e->tx_packets, 3u);
  EXPECT_EQ(e->tx_bytes, 4u);
  EXPECT_EQ(host.fake.pending_closures(), 0u);
}

TEST_F(TrackerTest, EndOfQuerySignalIsPostedBehindQueuedHandlers) {
  start();
  host.events.clear();
  tracker().sample_queue->async([&] { host.events.push_back("handler"); });
  on_query_complete(tracker());
  EXPECT_TRUE(host.events.empty()) << "signalled directly";
  host.drain();
  EXPECT_EQ(host.events, (std::vector<std::string>{"handler", "signal 0"}));
  tracker().query_done->wait();  // the signal was not lost
}

TEST_F(TrackerTest, CompletionBeforeDescriptionsStillWaitsForTheSignal) {
  // The framework may complete right after queueing the counts handlers:
  // the wait still ends only through the queue.
  host.net.set_completion(FakeNetStats::Completion::kImmediate);
  host.net.add_source(owner(3), counts(5, 5, 5, 5));
  start();
  EXPECT_EQ(host.net.queries(), 1);
  int signals = 0;
  for (const std::string& e : host.events) signals += e == "signal 0";
  EXPECT_EQ(signals, 1);
}

struct MergeCase {
  friend void PrintTo(const MergeCase& c, std::ostream* os) { *os << c.name; }
  const char* name;
  std::vector<SourceCounts> reports;  // in order, from separate sources of pid 9
  network_usage expected;
};

class DescriptionMerge : public TrackerTest, public ::testing::WithParamInterface<MergeCase> {};

TEST_P(DescriptionMerge, EachCounterIsTheLargestOfAnySource) {
  start();
  for (const SourceCounts& c : GetParam().reports) {
    host.net.add_source(owner(9), c);
    refresh();
  }
  const network_usage* e = entry(9);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(std::memcmp(e, &GetParam().expected, sizeof *e), 0)
      << e->rx_packets << " " << e->tx_packets << " " << e->rx_bytes << " " << e->tx_bytes;
}

constexpr uint64_t kTop = 0x8000000000000000ull;

INSTANTIATE_TEST_SUITE_P(
    Cases, DescriptionMerge,
    ::testing::Values(
        MergeCase{"NeverASum", {counts(10, 100, 0, 0), counts(5, 500, 0, 0)}, {9, 0, 10, 0, 500, 0}},
        MergeCase{"SmallerLaterCountChangesNothing",
                  {counts(8, 80, 6, 60), counts(7, 70, 5, 50)},
                  {9, 0, 8, 6, 80, 60}},
        MergeCase{"TopBitIsLargest", {counts(kTop, 1, 2, 3), counts(kTop - 1, 4, 5, 6)},
                  {9, 0, kTop, 5, 4, 6}},
        MergeCase{"MissingKeyLeavesItsField",
                  {counts(1, 2, 3, 4), SourceCounts{std::nullopt, 20, std::nullopt, std::nullopt}},
                  {9, 0, 1, 3, 20, 4}}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(TrackerTest, LaterCountsOfTheSameSourceRaiseButNeverLower) {
  start();
  int id = host.net.add_source(owner(4), counts(10, 10, 10, 10));
  refresh();
  host.net.set_counts(id, counts(3, 30, 3, 3));
  refresh();
  const network_usage* e = entry(4);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->rx_packets, 10u);
  EXPECT_EQ(e->rx_bytes, 30u);
  EXPECT_EQ(e->tx_packets, 10u);
}

TEST_F(TrackerTest, NoPidOrNoCountsStoresNothing) {
  start();
  host.net.add_source(SourceDescription{}, counts(1, 1, 1, 1));
  host.net.add_source(owner(5), std::nullopt);
  refresh();
  EXPECT_EQ(tracker().usage_table.count(), 0u);
}

TEST_F(TrackerTest, CountsGivenToTheCountsHandlerAreNotMerged) {
  start();
  int id = host.net.add_source(owner(6), counts(1, 1, 1, 1));
  refresh();
  host.net.send_counts(id, counts(999, 999, 999, 999));
  host.drain();
  EXPECT_EQ(entry(6)->rx_packets, 1u);
}

TEST_F(TrackerTest, RemovalMergesLastCountsKeepsTheEntryAndDropsTheReference) {
  start();
  int id = host.net.add_source(owner(11), counts(1, 1, 1, 1));
  refresh();
  EXPECT_EQ(host.net.tracker_references(id), 1);
  host.net.set_counts(id, counts(50, 500, 40, 400));
  host.net.remove_source(id);
  host.drain();
  EXPECT_TRUE(host.net.removed_called(id));
  EXPECT_EQ(host.net.tracker_references(id), 0);
  const network_usage* e = entry(11);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->rx_packets, 50u);
  EXPECT_EQ(e->tx_bytes, 400u);
  refresh();  // no handler of a removed source runs again
  EXPECT_FALSE(host.net.misuse());
}

TEST_F(TrackerTest, RemovalWithoutPropertiesStillDropsTheReference) {
  start();
  int id = host.net.add_source(owner(12), counts(1, 1, 1, 1));
  refresh();
  host.net.set_counts(id, counts(9, 9, 9, 9));
  host.net.set_properties(id, std::nullopt);
  host.net.remove_source(id);
  host.drain();
  EXPECT_EQ(host.net.tracker_references(id), 0);
  EXPECT_EQ(entry(12)->rx_packets, 1u);
}

TEST_F(TrackerTest, RemovalUnderAnotherPidMergesUnderThePropertiesPid) {
  start();
  int id = host.net.add_source(owner(13), counts(1, 1, 1, 1));
  refresh();
  host.net.set_properties(id, owner(14));
  host.net.remove_source(id);
  host.drain();
  ASSERT_NE(entry(14), nullptr);
  EXPECT_EQ(entry(14)->pid, 14);
  EXPECT_NE(entry(13), nullptr);
}

// --- Queries ---------------------------------------------------------------

struct RateCase {
  uint64_t last;
  uint64_t timestamp;
  bool refreshes;
  uint64_t stored;
};

class RateLimit : public TrackerTest, public ::testing::WithParamInterface<RateCase> {};

TEST_P(RateLimit, RefreshesOnlyWhenDue) {
  start();
  const RateCase& c = GetParam();
  tracker().last_refresh_time = c.last;
  int before = host.net.queries();
  network_usage out{};
  get_network_usage_pid(tracker(), 1, &out, c.timestamp);
  EXPECT_EQ(host.net.queries() - before, c.refreshes ? 1 : 0);
  EXPECT_EQ(tracker().last_refresh_time, c.stored);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RateLimit,
    ::testing::Values(RateCase{5'000'000'000, 5'999'999'999, false, 5'000'000'000},
                      RateCase{5'000'000'000, 6'000'000'000, true, 6'000'000'000},
                      RateCase{0, 999'999'999, false, 0},      // still the start-up's table
                      RateCase{0, 1'000'000'000, true, 1'000'000'000},
                      RateCase{7'000'000'000, 3'000'000'000, true, 3'000'000'000},  // earlier
                      RateCase{5'000'000'000, 0, true, 5'000'000'000}));           // 0: always

TEST_F(TrackerTest, TimestampZeroRefreshesEveryTime) {
  start();
  network_usage out{};
  for (int i = 0; i < 3; ++i) get_network_usage_pid(tracker(), 1, &out, 0);
  EXPECT_EQ(host.net.queries(), 4);
  EXPECT_EQ(tracker().last_refresh_time, 0u);
}

TEST_F(TrackerTest, SingleLookupCopiesAKnownPidAndLeavesAnUnknownOneAlone) {
  host.net.add_source(owner(21), counts(1, 2, 3, 4));
  start();
  network_usage out;
  std::memset(&out, 0xAB, sizeof out);
  network_usage untouched = out;
  get_network_usage_pid(tracker(), 22, &out, 0);
  EXPECT_EQ(std::memcmp(&out, &untouched, sizeof out), 0);
  get_network_usage_pid(tracker(), 21, &out, 0);
  EXPECT_EQ(std::memcmp(&out, entry(21), sizeof out), 0);
}

std::vector<tavo_task_sample> records_for(const std::vector<int32_t>& pids) {
  std::vector<tavo_task_sample> r(pids.size());
  for (size_t i = 0; i < pids.size(); ++i) {
    std::memset(&r[i], 0, sizeof r[i]);
    r[i].pid = pids[i];
    std::memset(&r[i].network, 0xCD, sizeof r[i].network);  // "not written" shows
  }
  return r;
}

struct WalkCase {
  friend void PrintTo(const WalkCase& c, std::ostream* os) { *os << c.name; }
  const char* name;
  std::vector<int32_t> records;
  std::vector<int32_t> entries;
  std::vector<int32_t> merged;  // records that receive their entry
  std::vector<int32_t> remain;  // entries left in the table
};

class MergeWalk : public TrackerTest, public ::testing::WithParamInterface<WalkCase> {};

TEST_P(MergeWalk, CopiesMatchesAndPrunesTheRest) {
  const WalkCase& c = GetParam();
  for (int32_t pid : c.entries)
    host.net.add_source(owner(pid), counts(pid * 10ull, pid * 100ull, 1, 2));
  start();
  std::vector<tavo_task_sample> recs = records_for(c.records);
  tavo_task_sample spare{};  // a non-null array with a count of 0
  tracker().last_refresh_time = 77;
  get_network_usage(tracker(), recs.empty() ? &spare : recs.data(),
                    static_cast<int32_t>(recs.size()));
  // Later sources no longer report: only the walk changed the table.
  for (const tavo_task_sample& r : recs) {
    bool merged = std::find(c.merged.begin(), c.merged.end(), r.pid) != c.merged.end();
    SCOPED_TRACE(r.pid);
    if (merged) {
      EXPECT_EQ(r.network.pid, r.pid);
      EXPECT_EQ(r.network.rx_packets, r.pid * 10ull);
      EXPECT_EQ(r.network.reserved0, 0u);
    } else {
      const auto* bytes = reinterpret_cast<const unsigned char*>(&r.network);
      for (size_t i = 0; i < sizeof r.network; ++i) ASSERT_EQ(bytes[i], 0xCD);
    }
  }
  std::vector<int32_t> remain;
  for (int32_t pid : c.entries)
    if (entry(pid)) remain.push_back(pid);
  EXPECT_EQ(remain, c.remain);
  EXPECT_EQ(tracker().last_refresh_time, 77u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MergeWalk,
    ::testing::Values(WalkCase{"OneFiveNine", {1, 5, 9}, {1, 3, 9, 12}, {1, 9}, {1, 9}},
                      WalkCase{"BeforeFirstAndAfterLast", {4, 5}, {2, 7}, {}, {}},
                      WalkCase{"EmptyTable", {1, 2, 3}, {}, {}, {}},
                      WalkCase{"NoRecords", {}, {1, 2}, {}, {}},
                      WalkCase{"AllMatch", {2, 4, 8}, {2, 4, 8}, {2, 4, 8}, {2, 4, 8}}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(TrackerTest, NullRecordsRefreshAndChangeNothingElse) {
  host.net.add_source(owner(31), counts(1, 1, 1, 1));
  start();
  int id = host.net.add_source(owner(32), counts(2, 2, 2, 2));
  (void)id;
  get_network_usage(tracker(), nullptr, 5);
  EXPECT_EQ(host.net.queries(), 2);
  EXPECT_NE(entry(31), nullptr);
  EXPECT_NE(entry(32), nullptr);
}

TEST_F(TrackerTest, PrunedPidComesBackFromZero) {
  int id = host.net.add_source(owner(41), counts(100, 100, 100, 100));
  start();
  std::vector<tavo_task_sample> none = records_for({1});
  get_network_usage(tracker(), none.data(), 1);
  EXPECT_EQ(entry(41), nullptr);
  host.net.set_counts(id, counts(3, 3, 3, 3));
  refresh();
  ASSERT_NE(entry(41), nullptr);
  EXPECT_EQ(entry(41)->rx_packets, 3u);
}

TEST(CompareUsageByPid, SignFollowsPidOrder) {
  network_usage a{}, b{};
  a.pid = 3;
  b.pid = 10;
  EXPECT_LT(compare_usage_by_pid(&a, &b), 0);
  EXPECT_GT(compare_usage_by_pid(&b, &a), 0);
  EXPECT_EQ(compare_usage_by_pid(&a, &a), 0);
}

// --- The network group on the sampling side ----------------------------------

TEST_F(TrackerTest, FirstNetworkSampleStartsTheTrackerOnce) {
  host.net.add_source(owner(51), counts(5, 6, 7, 8));
  tavo_task_sample s;
  ASSERT_EQ(sampling::sample_pid(ctx, 51, &s, 0, TAVO_SAMPLE_NETWORK), 0);
  EXPECT_TRUE(host.net.has_manager());
  EXPECT_EQ(s.network.pid, 51);
  EXPECT_EQ(s.network.rx_bytes, 6u);
  int queries = host.net.queries();
  Tracker* first = ctx.tracker.get();
  ASSERT_EQ(sampling::sample_pid(ctx, 52, &s, 0, TAVO_SAMPLE_NETWORK), 0);
  EXPECT_EQ(ctx.tracker.get(), first);
  EXPECT_EQ(host.net.queries(), queries) << "inside the interval: no refresh";
  EXPECT_EQ(s.network.pid, 0) << "unknown pid: the whole block stays zero";

  tavo_samples* set = sampling::samples_init(ctx, TAVO_SAMPLE_NETWORK);
  ASSERT_NE(set, nullptr);
  EXPECT_EQ(ctx.tracker.get(), first);
  sampling::samples_destroy(set);
}

TEST_F(TrackerTest, SetCreationStartsTheTrackerOnlyWithTheNetworkGroup) {
  host.net.add_source(owner(61), counts(1, 2, 3, 4));
  host.net.add_source(owner(99), counts(1, 1, 1, 1));
  for (int32_t pid : {62, 61, 60}) host.fake.add_process(pid, "/bin/x");
  tavo_samples* plain = sampling::samples_init(ctx, TAVO_SAMPLE_NAME & 0);
  ASSERT_NE(plain, nullptr);
  EXPECT_FALSE(host.net.has_manager());
  EXPECT_EQ(ctx.tracker, nullptr);

  tavo_samples* net = sampling::samples_init(ctx, TAVO_SAMPLE_NETWORK);
  ASSERT_NE(net, nullptr);
  ASSERT_NE(ctx.tracker, nullptr);
  Tracker* first = ctx.tracker.get();
  EXPECT_EQ(host.net.queries(), 1);

  ASSERT_EQ(sampling::samples_sample(ctx, net), 3);
  const tavo_task_sample* r = sampling::samples_get(net, 1);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->pid, 61);
  EXPECT_EQ(r->network.pid, 61);
  EXPECT_EQ(r->network.tx_bytes, 4u);
  EXPECT_EQ(sampling::samples_get(net, 0)->network.pid, 0);
  EXPECT_EQ(entry(99), nullptr) << "a pid the pass did not see is pruned";

  tavo_samples* third = sampling::samples_init(ctx, TAVO_SAMPLE_NETWORK);
  EXPECT_EQ(ctx.tracker.get(), first);
  EXPECT_EQ(host.net.queries(), 2) << "only the pass queried";
  for (tavo_samples* s : {plain, net, third}) sampling::samples_destroy(s);
}

// --- A start-up that runs out of memory ------------------------------------

// Throws std::bad_alloc from the nth of the start-up's steps that allocate:
// queue and semaphore creation, and the framework calls.
struct ThrowAt {
  int nth = 0;
  int calls = 0;
  void step() {
    if (++calls == nth) throw std::bad_alloc();
  }
};

class ThrowingNetStats : public FakeNetStats {
 public:
  explicit ThrowingNetStats(ThrowAt& at) : at_(at) {}
  host::Manager* manager_create(host::Queue* queue,
                                std::function<void(host::Source*)> on_new_source) override {
    at_.step();
    ++managers;
    return FakeNetStats::manager_create(queue, std::move(on_new_source));
  }
  void add_all_tcp(host::Manager* m) override {
    at_.step();
    FakeNetStats::add_all_tcp(m);
  }
  void add_all_udp(host::Manager* m) override {
    at_.step();
    FakeNetStats::add_all_udp(m);
  }
  void query_all_sources(host::Manager* m, std::function<void()> on_complete) override {
    at_.step();
    FakeNetStats::query_all_sources(m, std::move(on_complete));
  }
  int managers = 0;

 private:
  ThrowAt& at_;
};

class ThrowingHost : public host::HostWrapper {
 public:
  explicit ThrowingHost(int nth) : HostWrapper(&fake), net(at) {
    at.nth = nth;
    fake.set_netstats(&net);
    fake.set_failure_handler([](const std::string& what) { ADD_FAILURE() << what; });
  }
  std::unique_ptr<host::Semaphore> semaphore_create(long value) override {
    at.step();
    return fake.semaphore_create(value);
  }
  std::unique_ptr<host::Queue> queue_create(const char* label) override {
    at.step();
    return fake.queue_create(label);
  }

  ThrowAt at;
  host::fake::FakeHost fake;
  ThrowingNetStats net;
};

// The manager lives for the process and its handlers point at the tracker: a
// second try must carry the first one on, not build a second tracker under a
// manager that still calls the first.
TEST(TrackerStartUp, ASecondTryAfterAnExceptionFinishesTheFirst) {
  for (int nth = 1;; ++nth) {
    SCOPED_TRACE("step " + std::to_string(nth) + " throws");
    ThrowingHost host(nth);
    host.net.add_source(owner(7), counts(1, 2, 3, 4));
    Context ctx{host};
    bool threw = false;
    try {
      network_usage_init(ctx);
    } catch (const std::bad_alloc&) {
      threw = true;
    }
    if (!threw) break;  // every step has thrown once
    network_usage_init(ctx);
    EXPECT_EQ(host.net.managers, 1);
    EXPECT_EQ(host.fake.queue_labels(),
              (std::vector<std::string>{"ostra sample queue", "ostra update queue"}));
    EXPECT_EQ(host.fake.semaphore_values(), (std::vector<long>{0, 1}));
    const network_usage* e = ctx.tracker->usage_table.peek(7);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->tx_bytes, 4u);
    EXPECT_FALSE(host.net.misuse());
    ASSERT_LT(nth, 20) << "the start-up never ran without a throw";
  }
}

}  // namespace
}  // namespace tavo::netusage

// --- Process instances and totals -------------------------------------------

namespace tavo::netusage {
namespace {

SourceDescription instance(int32_t pid, uint64_t start) { return SourceDescription{pid, start}; }

class InstanceTest : public TrackerTest {
 protected:
  // A pass's merge for one pid; returns its network block.
  network_usage pass_for(int32_t pid) {
    std::vector<tavo_task_sample> recs = records_for({pid});
    get_network_usage(tracker(), recs.data(), 1);
    return recs[0].network;
  }
  static bool untouched(const network_usage& n) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(&n);
    for (size_t i = 0; i < sizeof n; ++i)
      if (bytes[i] != 0xCD) return false;
    return true;
  }
};

TEST_F(InstanceTest, ReusedPidNeverShowsThePredecessorsCounters) {
  constexpr uint64_t kMiB = 1 << 20;
  host.net.set_process_start(7, 100);
  int id = host.net.add_source(instance(7, 100), counts(800, kMiB, 700, kMiB));
  start();
  EXPECT_EQ(pass_for(7).tx_bytes, kMiB);
  host.net.remove_source(id);
  refresh();
  // Another process takes the pid and opens no socket.
  host.net.set_process_start(7, 250);
  EXPECT_TRUE(untouched(pass_for(7))) << "the predecessor's counters were merged";
  EXPECT_EQ(entry(7), nullptr);
  network_usage out;
  std::memset(&out, 0xCD, sizeof out);
  get_network_usage_pid(tracker(), 7, &out, 0);
  EXPECT_TRUE(untouched(out));
  EXPECT_FALSE(get_network_totals(tracker(), 7, &out));
  EXPECT_TRUE(untouched(out));
}

TEST_F(InstanceTest, SingleLookupSkipsAnEntryOfAnEarlierInstance) {
  host.net.set_process_start(8, 100);
  host.net.add_source(instance(8, 100), counts(1, 1000, 1, 1000));
  start();
  host.net.set_process_start(8, 300);  // reused between two refreshes
  network_usage out;
  std::memset(&out, 0xCD, sizeof out);
  tracker().last_refresh_time = 5'000'000'000;
  get_network_usage_pid(tracker(), 8, &out, 5'000'000'001);  // inside the interval
  EXPECT_TRUE(untouched(out));
}

TEST_F(InstanceTest, LaterInstanceStartsAfreshAndEarlierOnesAreDropped) {
  host.net.set_process_start(9, 200);
  int first = host.net.add_source(instance(9, 200), counts(50, 5000, 50, 5000));
  start();
  // A late removal of a socket of the pid's earlier holder changes nothing.
  int old = host.net.add_source(instance(9, 100), counts(999, 999'999, 999, 999'999));
  refresh();
  host.net.remove_source(old);
  refresh();
  EXPECT_EQ(entry(9)->rx_bytes, 5000u);
  // A socket of a later holder starts the entry again: no maximum with the
  // earlier instance's.
  host.net.remove_source(first);
  host.net.set_process_start(9, 400);
  host.net.add_source(instance(9, 400), counts(1, 10, 1, 10));
  refresh();
  ASSERT_NE(entry(9), nullptr);
  EXPECT_EQ(entry(9)->rx_bytes, 10u);
  network_usage t;
  ASSERT_TRUE(get_network_totals(tracker(), 9, &t));
  EXPECT_EQ(t.rx_bytes, 10u);
}

struct TotalsStep {
  const char* what;
  std::function<void(FakeNetStats&, int a, int b)> act;
  network_usage record;  // pid 21's record after the step
  network_usage totals;  // and its totals
};

class Totals : public InstanceTest {};

TEST_F(Totals, SumEverySourceClosedOnesIncludedAndNeverGoDown) {
  host.net.set_process_start(21, 5);
  host.net.set_process_start(22, 6);
  int a = host.net.add_source(instance(21, 5), counts(10, 100, 1, 1000));
  int b = host.net.add_source(instance(21, 5), counts(5, 500, 2, 2000));
  start();
  const TotalsStep steps[] = {
      {"two sources", [](FakeNetStats&, int, int) {},
       {21, 0, 10, 2, 500, 2000}, {21, 0, 15, 3, 600, 3000}},
      {"one grows", [](FakeNetStats& n, int x, int) { n.set_counts(x, counts(20, 200, 1, 1000)); },
       {21, 0, 20, 2, 500, 2000}, {21, 0, 25, 3, 700, 3000}},
      {"one closes with its last counts",
       [](FakeNetStats& n, int, int y) {
         n.set_counts(y, counts(6, 600, 3, 3000));
         n.remove_source(y);
       },
       {21, 0, 20, 3, 600, 3000}, {21, 0, 26, 4, 800, 4000}},
      {"a smaller report", [](FakeNetStats& n, int x, int) { n.set_counts(x, counts(1, 1, 1, 1)); },
       {21, 0, 20, 3, 600, 3000}, {21, 0, 26, 4, 800, 4000}},
      {"handed to another process",
       [](FakeNetStats& n, int x, int) {
         n.set_counts(x, counts(30, 300, 1, 1000));
         n.set_description(x, instance(22, 6));
       },
       {21, 0, 20, 3, 600, 3000}, {21, 0, 26, 4, 800, 4000}},
  };
  for (const TotalsStep& s : steps) {
    SCOPED_TRACE(s.what);
    s.act(host.net, a, b);
    refresh();
    const network_usage* e = entry(21);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(std::memcmp(e, &s.record, sizeof *e), 0);
    network_usage t;
    ASSERT_TRUE(get_network_totals(tracker(), 21, &t));
    EXPECT_EQ(std::memcmp(&t, &s.totals, sizeof t), 0)
        << t.rx_packets << " " << t.tx_packets << " " << t.rx_bytes << " " << t.tx_bytes;
  }
  // The new holder gets only what the socket moved after the hand-over.
  network_usage other;
  ASSERT_TRUE(get_network_totals(tracker(), 22, &other));
  EXPECT_EQ(other.rx_bytes, 100u);
}

TEST_F(Totals, OutliveThePruningOfTheRecordUntilTheProcessHasGone) {
  host.net.set_process_start(23, 5);
  int id = host.net.add_source(instance(23, 5), counts(1, 100, 1, 100));
  start();
  host.net.remove_source(id);
  // A pass that does not hold the pid (its sample failed) prunes the record.
  pass_for(24);
  EXPECT_EQ(entry(23), nullptr);
  network_usage t;
  ASSERT_TRUE(get_network_totals(tracker(), 23, &t));
  EXPECT_EQ(t.rx_bytes, 100u);
  host.net.set_process_start(23, 0);  // exited
  pass_for(24);
  EXPECT_FALSE(get_network_totals(tracker(), 23, &t));
  EXPECT_TRUE(tracker().totals.empty());
}

}  // namespace
}  // namespace tavo::netusage
