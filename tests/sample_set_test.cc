// Sample sets and the whole-system pass on the fake host.
#include "sampling/sample_set.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "common/c_boundary.h"
#include "host/host_wrapper.h"
#include "host/testing/fake_host.h"
#include "host/testing/fake_netstats.h"
#include "sampling/context.h"
#include "sampling/port_table.h"

namespace tavo::sampling {
namespace {

using host::fake::FakeHost;

constexpr uint64_t kGroups = TAVO_SAMPLE_NAME | TAVO_SAMPLE_CPU;

class SampleSetTest : public ::testing::Test {
 protected:
  void add(std::initializer_list<int32_t> pids) {
    for (int32_t pid : pids) host_.add_process(pid, "/bin/p" + std::to_string(pid));
  }
  std::vector<int32_t> pids(const tavo_samples* set) const {
    std::vector<int32_t> v;
    for (int32_t i = 0; i < set->num_tasks; ++i) v.push_back(set->tasks[i].pid);
    return v;
  }

  FakeHost host_;
  Context ctx_{host_};
};

TEST_F(SampleSetTest, CallerWhoIsNotRootIsRefusedEveryTimeAndNothingIsSetUp) {
  host_.set_euid(1000);
  for (int i = 0; i < 2; ++i) {
    errno = 0;
    EXPECT_EQ(samples_init(ctx_, kGroups), nullptr);
    EXPECT_EQ(errno, EACCES);
  }
  EXPECT_EQ(host_.diagnostics(),
            "tavo_samples_init: Must be run as root!\ntavo_samples_init: Must be run as root!\n");
  EXPECT_EQ(host_.diagnostic_writes(), 2u);
  EXPECT_EQ(host_.log(), (std::vector<std::string>{"geteuid", "geteuid"}));
}

TEST_F(SampleSetTest, SetUpRunsOnceForAllSets) {
  tavo_samples* a = samples_init(ctx_, kGroups);
  tavo_samples* b = samples_init(ctx_, 0);
  EXPECT_EQ(host_.calls("host_processor_sets"), 1u);
  EXPECT_EQ(host_.calls("host_processor_set_priv"), 1u);
  EXPECT_EQ(b->flags, 0u);
  samples_destroy(a);
  samples_destroy(b);
}

TEST_F(SampleSetTest, FreshSetIsEmpty) {
  tavo_samples* set = samples_init(ctx_, kGroups);
  ASSERT_NE(set, nullptr);
  EXPECT_EQ(samples_num_tasks(set), 0);
  EXPECT_EQ(set->max_tasks, 0);
  EXPECT_EQ(set->tasks, nullptr);
  EXPECT_EQ(set->task_ports, nullptr);
  EXPECT_EQ(samples_get(set, 0), nullptr);
  tavo_task_sample untouched;
  std::memset(&untouched, 0x33, sizeof untouched);
  samples_to_array(set, &untouched);
  EXPECT_EQ(untouched.pid, 0x33333333);
  samples_destroy(set);
}

TEST_F(SampleSetTest, PassSortsReleasesEverythingAndReadsTheClockOnce) {
  add({9, 0, 5, 3});
  tavo_samples* set = samples_init(ctx_, kGroups | TAVO_SAMPLE_AGE);
  host_.clear_log();
  EXPECT_EQ(samples_sample(ctx_, set), 4);
  EXPECT_EQ(pids(set), (std::vector<int32_t>{0, 3, 5, 9}));
  EXPECT_EQ(set->max_tasks, 4);
  EXPECT_STREQ(samples_get(set, 0)->name, "kernel_task");
  EXPECT_STREQ(samples_get(set, 3)->name, "p9");
  EXPECT_EQ(samples_get(set, -1), nullptr);
  EXPECT_EQ(samples_get(set, 4), nullptr);
  for (int32_t i = 0; i < 4; ++i) EXPECT_EQ(set->tasks[i].task_port, nullptr);
  EXPECT_EQ(host_.live_handles(), 0u);
  EXPECT_EQ(host_.live_task_lists(), 0u);
  EXPECT_EQ(host_.calls("absolute_time"), 1u);
  EXPECT_EQ(host_.calls("vm_deallocate"), 1u);
  samples_destroy(set);
}

TEST_F(SampleSetTest, TasksThatCannotBeSampledAreLeftOut) {
  add({1, 2, 3, 4});
  host_.kill_on_first_query(2);           // ends between the listing and its sample
  host_.process(4)->pidpath_result = -1;  // the last one fails too
  tavo_samples* set = samples_init(ctx_, kGroups);
  EXPECT_EQ(samples_sample(ctx_, set), 2);
  EXPECT_EQ(pids(set), (std::vector<int32_t>{1, 3}));
  EXPECT_EQ(set->max_tasks, 4);      // failed tasks count for the size
  EXPECT_EQ(set->tasks[2].pid, -1);  // the failed slot, outside the valid records
  EXPECT_EQ(host_.live_handles(), 0u);
  EXPECT_EQ(host_.diagnostics(), "proc_pidpath 4 failed(4294967295)\n");
  samples_destroy(set);
}

TEST_F(SampleSetTest, RecordArrayGrowsOnlyWhenMoreTasksAreListed) {
  add({1, 2, 3});
  tavo_samples* set = samples_init(ctx_, kGroups);
  samples_sample(ctx_, set);
  tavo_task_sample* array = set->tasks;
  host_.kill(2);
  EXPECT_EQ(samples_sample(ctx_, set), 2);
  EXPECT_EQ(set->tasks, array);
  EXPECT_EQ(set->max_tasks, 3);
  add({4, 5, 6});
  host_.kill_on_first_query(6);
  EXPECT_EQ(samples_sample(ctx_, set), 4);
  EXPECT_EQ(set->max_tasks, 5);
  EXPECT_EQ(pids(set), (std::vector<int32_t>{1, 3, 4, 5}));
  samples_destroy(set);
}

TEST_F(SampleSetTest, KeptPortsPointAtTheSlotWhereEachTaskWasSampled) {
  add({30, 10, 20});
  tavo_samples* set = samples_init(ctx_, kGroups);
  ASSERT_EQ(samples_keep_ports(set), 0);
  EXPECT_EQ(samples_sample(ctx_, set), 3);
  EXPECT_EQ(host_.live_handles(), 3u);  // the caller's now
  for (int32_t i = 0; i < 3; ++i) {
    const tavo_task_sample& r = set->tasks[i];
    ASSERT_NE(r.task_port, nullptr);
    int32_t pid = -1;
    ASSERT_EQ(host_.pid_for_task(*r.task_port, &pid), host::kSuccess);
    EXPECT_EQ(pid, r.pid);
  }
  // Sampling order was 30, 10, 20: the table keeps it while the records sort.
  EXPECT_EQ(set->tasks[2].task_port, &set->task_ports[0]);
  EXPECT_EQ(set->tasks[0].task_port, &set->task_ports[1]);
  samples_release_ports(ctx_, set);
  EXPECT_EQ(host_.live_handles(), 0u);
  samples_destroy(set);
}

TEST_F(SampleSetTest, PortTableCatchesUpWithArraysGrownByCopy) {
  add({1, 2});
  tavo_samples* kept = samples_init(ctx_, kGroups);
  samples_keep_ports(kept);
  samples_sample(ctx_, kept);
  samples_release_ports(ctx_, kept);

  add({3, 4, 5, 6});
  tavo_samples* big = samples_init(ctx_, kGroups);
  samples_sample(ctx_, big);
  samples_copy(kept, big);  // grows the records, not the table
  ASSERT_EQ(kept->max_tasks, 6);
  EXPECT_EQ(samples_sample(ctx_, kept), 6);  // under ASan: nothing past the table
  for (int32_t i = 0; i < 6; ++i) {
    ASSERT_GE(kept->tasks[i].task_port, kept->task_ports);
    ASSERT_LT(kept->tasks[i].task_port, kept->task_ports + 6);
  }
  samples_release_ports(ctx_, kept);
  EXPECT_EQ(host_.live_handles(), 0u);
  samples_destroy(kept);
  samples_destroy(big);
}

TEST_F(SampleSetTest, NetworkComesFromTheBulkMergeAlone) {
  host::fake::FakeNetStats net;
  host_.set_netstats(&net);
  add({5, 7});
  host::SourceCounts counts;
  counts.rx_bytes = 1000;
  counts.tx_packets = 3;
  net.add_source(host::SourceDescription{7}, counts);
  tavo_samples* set = samples_init(ctx_, TAVO_SAMPLE_NETWORK | TAVO_SAMPLE_NAME);
  EXPECT_EQ(samples_sample(ctx_, set), 2);
  const tavo_task_sample* five = samples_get(set, 0);
  const tavo_task_sample* seven = samples_get(set, 1);
  EXPECT_EQ(std::memcmp(&five->network, std::string(40, '\0').data(), 40), 0);
  EXPECT_EQ(seven->network.pid, 7);
  EXPECT_EQ(seven->network.rx_bytes, 1000u);
  EXPECT_EQ(seven->network.tx_packets, 3u);
  samples_destroy(set);
}

TEST(CompareSamplesByPid, OrdersAscendingWithFailedSlotsLast) {
  struct Case {
    int32_t a, b;
    int expected;
  };
  const Case cases[] = {{7, 7, 0},   {3, 7, -4},  {7, 3, 4},         {-1, 5, 1},
                        {5, -1, -1}, {-1, -1, 0}, {0, 32768, -32768}};
  for (const Case& c : cases) {
    tavo_task_sample a{}, b{};
    a.pid = c.a;
    b.pid = c.b;
    EXPECT_EQ(compare_samples_by_pid(&a, &b), c.expected) << c.a << " vs " << c.b;
  }
}

// What an exported call gives for a core call: its result, or `failure` and
// errno as the C edge turns an exception into them.
template <typename F>
auto at_the_edge(decltype(std::declval<F&>()()) failure, F&& body) {
  errno = 0;
  return tavo::c_call(failure, body);
}

// A host that fails to list or set up fails that call alone: a report, the
// documented failure result and errno, and the caller goes on; once the host
// answers again, so does the library.
TEST(SampleSetHostFailure, FailsTheCallWithItsReportAndTheNextCallWorks) {
  struct Case {
    const char* what;
    void (*arrange)(FakeHost&);
    void (*mend)(FakeHost&);
    const char* report;
    int error;
    bool at_pass;  // else at creation
  };
  const Case cases[] = {
      {"no processor set", [](FakeHost& h) { h.set_processor_set_count(0); },
       [](FakeHost& h) { h.set_processor_set_count(1); },
       "Error in host_processor_sets(): the host has no processor set\n", EIO, false},
      {"task list denied", [](FakeHost& h) { h.set_processor_set_tasks_result(0, host::kDenied); },
       [](FakeHost& h) { h.set_processor_set_tasks_result(0, host::kSuccess); },
       "Error in processor_set_tasks(): ", EIO, true},
      {"task list out of memory",
       [](FakeHost& h) { h.set_processor_set_tasks_result(0, host::kNoMemory); },
       [](FakeHost& h) { h.set_processor_set_tasks_result(0, host::kSuccess); },
       "Error in processor_set_tasks(): ", ENOMEM, true},
      {"privileged port", [](FakeHost& h) { h.set_processor_set_priv_result(0, host::kDenied); },
       [](FakeHost& h) { h.set_processor_set_priv_result(0, host::kSuccess); },
       "Error in host_processor_set_priv(): ", EIO, false},
      {"processor sets", [](FakeHost& h) { h.set_host_processor_sets_result(host::kIoError); },
       [](FakeHost& h) { h.set_host_processor_sets_result(host::kSuccess); },
       "Error in host_processor_sets(): ", EIO, false},
      {"null host port", [](FakeHost& h) { h.set_host_port(host::kNullPort); },
       [](FakeHost& h) { h.set_host_port(FakeHost::kHostPort); }, "Error in host_self(): no host\n",
       EIO, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeHost fake;
    fake.add_process(7, "/bin/p7");
    c.arrange(fake);
    Context ctx(fake);
    tavo_samples* set = at_the_edge(nullptr, [&] { return samples_init(ctx, kGroups); });
    if (c.at_pass) {
      ASSERT_NE(set, nullptr);
      EXPECT_EQ(at_the_edge(0, [&] { return samples_sample(ctx, set); }), 0);
      EXPECT_EQ(samples_num_tasks(set), 0);
    } else {
      EXPECT_EQ(set, nullptr);
    }
    EXPECT_EQ(errno, c.error);
    EXPECT_NE(fake.diagnostics().find(c.report), std::string::npos) << fake.diagnostics();
    EXPECT_EQ(fake.diagnostics().back(), '\n') << "a line of its own";
    EXPECT_EQ(fake.live_task_lists(), 0u);
    EXPECT_EQ(fake.live_handles(), 0u);

    c.mend(fake);
    if (set == nullptr) set = at_the_edge(nullptr, [&] { return samples_init(ctx, kGroups); });
    ASSERT_NE(set, nullptr) << "a later call sets up again";
    EXPECT_EQ(at_the_edge(0, [&] { return samples_sample(ctx, set); }), 1);
    samples_destroy(set);
  }
}

TEST_F(SampleSetTest, MoreProcessorSetsThanTheArraysHoldUseTheFirstOnes) {
  host_.set_processor_set_count(6);
  add({1});
  tavo_samples* set = samples_init(ctx_, kGroups);
  EXPECT_EQ(host_.calls("host_processor_set_priv"), 4u);
  EXPECT_EQ(samples_sample(ctx_, set), 1);
  EXPECT_EQ(host_.calls("processor_set_tasks"), 4u);
  EXPECT_EQ(host_.live_task_lists(), 0u);
  samples_destroy(set);
}

// Throws std::bad_alloc from the nth per-task query once armed, as an
// allocation inside a backend would.
class ThrowingHost : public host::HostWrapper {
 public:
  explicit ThrowingHost(host::Host* target) : HostWrapper(target) {}
  void arm(int nth) {
    nth_ = nth;
    calls_ = 0;
  }
  host::kern_return_t pid_for_task(host::port_t task, int32_t* pid) override {
    step();
    return HostWrapper::pid_for_task(task, pid);
  }
  int proc_pid_rusage(int32_t pid, int flavor, host::RusageInfoV3* info) override {
    step();
    return HostWrapper::proc_pid_rusage(pid, flavor, info);
  }

 private:
  void step() {
    if (++calls_ == nth_) throw std::bad_alloc();
  }
  int nth_ = 0;
  int calls_ = 0;
};

// A pass that an exception ends part-way holds no records (its records are
// half rewritten) and has given back every list and handle it took, but for
// the handles already in the port table, which stay the caller's to release.
TEST(SamplePassException, LeavesNoRecordsAndNothingHeldBehind) {
  for (bool keep : {false, true}) {
    for (int nth = 1;; ++nth) {
      SCOPED_TRACE(std::string(keep ? "kept ports, " : "") + "query " + std::to_string(nth) +
                   " throws");
      FakeHost fake;
      for (int32_t pid : {30, 10, 20}) fake.add_process(pid, "/bin/p" + std::to_string(pid));
      ThrowingHost host(&fake);
      Context ctx{host};
      tavo_samples* set = samples_init(ctx, kGroups);
      ASSERT_NE(set, nullptr);
      if (keep) {
        ASSERT_EQ(samples_keep_ports(set), 0);
      }
      ASSERT_EQ(samples_sample(ctx, set), 3);  // records that the failed pass must not leave
      samples_release_ports(ctx, set);

      host.arm(nth);
      bool threw = false;
      try {
        samples_sample(ctx, set);
      } catch (const std::bad_alloc&) {
        threw = true;
      }
      host.arm(0);
      if (!threw) {  // every query of a pass has thrown once
        samples_release_ports(ctx, set);
        samples_destroy(set);
        ASSERT_GT(nth, 3);
        break;
      }
      EXPECT_EQ(samples_num_tasks(set), 0);
      EXPECT_EQ(fake.live_task_lists(), 0u);
      size_t stored = 0;
      for (int32_t i = 0; keep && i < port_table_capacity(set); ++i)
        stored += set->task_ports[i] != host::kNullPort;
      EXPECT_EQ(fake.live_handles(), stored);
      samples_release_ports(ctx, set);
      EXPECT_EQ(fake.live_handles(), 0u);

      EXPECT_EQ(samples_sample(ctx, set), 3) << "the next pass is whole";
      samples_release_ports(ctx, set);
      samples_destroy(set);
    }
  }
}

}  // namespace
}  // namespace tavo::sampling
