// One exported call reads each process once, whatever wraps the emulated
// host: the call's readings are opened through the seam, so a counting or
// fault-injecting wrapper passes them on.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "host/call_scope.h"
#include "host/emulated/emulated_host.h"
#include "host/process_source.h"
#include "host/testing/fault_injection.h"
#include "sampling/context.h"
#include "sampling/sample_one.h"
#include "sampling/sample_set.h"

namespace tavo::host {
namespace {

// Three processes whose user time grows with every read, so that a record
// made of two readings shows it.
class CountingSource : public ProcessSource {
 public:
  kern_return_t list(uint32_t, bool with_kernel, ProcessListing* out) override {
    ++lists;
    out->clear();
    for (int32_t pid : kPids) {
      out->instances.push_back(instance(pid));
      out->counters.push_back(next());
      out->results.push_back(kSuccess);
    }
    if (with_kernel) out->kernel_result = kSuccess;
    return kSuccess;
  }
  kern_return_t read(int32_t pid, const ProcessInstance* expect, uint32_t, ProcessInstance* found,
                     ProcessCounters* out) override {
    std::lock_guard<std::mutex> lock(mu_);
    ++reads;
    if (pid != 100 && pid != 200 && pid != 300) return kGone;
    if (expect != nullptr && !same_process(*expect, instance(pid))) return kGone;
    *found = instance(pid);
    *out = next();
    return kSuccess;
  }
  int executable_path(const ProcessInstance&, char* buf, uint32_t size) override {
    if (size < 8) return -1;
    std::strcpy(buf, "/bin/x");
    return 6;
  }
  kern_return_t kernel_totals(uint32_t, ProcessCounters* out) override {
    ++kernel_reads;
    *out = next();
    return kSuccess;
  }
  uint64_t clock_ns() override { return 1'000'000; }
  uint32_t effective_uid() override { return 0; }
  NetStats* netstats() override { return nullptr; }

  int lists = 0;
  int reads = 0;  // under mu_ once threads read
  int kernel_reads = 0;

 private:
  static constexpr int32_t kPids[] = {100, 200, 300};
  static ProcessInstance instance(int32_t pid) {
    return ProcessInstance{pid, 0, static_cast<uint64_t>(pid)};
  }
  ProcessCounters next() {
    ProcessCounters c;
    c.user_ns = ++readings_ * 1000;
    c.start_ns = 5;
    return c;
  }
  std::mutex mu_;
  uint64_t readings_ = 0;
};

constexpr uint64_t kFlags =
    TAVO_SAMPLE_NAME | TAVO_SAMPLE_CPU | TAVO_SAMPLE_DISK | TAVO_SAMPLE_WAIT | TAVO_SAMPLE_AGE;

// The emulated host alone and under the two wrappers the tests use.
struct Stack {
  CountingSource source;
  emulated::EmulatedHost emulated{&source};
  HostWrapper plain{&emulated};
  FaultInjectingHost faults{&emulated};
};

enum class Top { kEmulated, kWrapper, kFaultInjecting };

Host& top(Stack& s, Top t) {
  switch (t) {
    case Top::kEmulated:
      return s.emulated;
    case Top::kWrapper:
      return s.plain;
    case Top::kFaultInjecting:
      break;
  }
  return s.faults;
}

class CallReadings : public ::testing::TestWithParam<Top> {};

TEST_P(CallReadings, OneSampleReadsItsProcessOnce) {
  Stack s;
  Host& host = top(s, GetParam());
  tavo::Context ctx(host);
  tavo_task_sample record;
  {
    CallScope call(host, kFlags);
    ASSERT_EQ(sampling::sample_pid(ctx, 200, &record, 0, kFlags), 0);
  }
  EXPECT_EQ(s.source.reads, 1) << "path, handle, power, wait and rusage from one reading";
  EXPECT_EQ(uint64_t{record.power.total_user}, 1000u);
  EXPECT_EQ(uint64_t{record.cpu_time_qos[0]}, 1000u) << "the rusage reply is of the same reading";
  EXPECT_EQ(s.emulated.live_task_handles(), 0u);
}

TEST_P(CallReadings, APassReadsNothingBeyondItsListing) {
  Stack s;
  Host& host = top(s, GetParam());
  tavo::Context ctx(host);
  tavo_samples* set = sampling::samples_init(ctx, kFlags);
  ASSERT_NE(set, nullptr);
  {
    CallScope call(host, kFlags);
    ASSERT_EQ(sampling::samples_sample(ctx, set), 4);  // the kernel and three processes
  }
  EXPECT_EQ(s.source.lists, 1);
  EXPECT_EQ(s.source.reads, 0) << "every process answered from the listing";
  EXPECT_EQ(s.source.kernel_reads, 0) << "the kernel's sums came with the listing";
  // The listing read 100, 200 and 300 in turn: each record holds its own reading.
  ASSERT_EQ(set->tasks[1].pid, 100);
  for (int i = 1; i <= 3; ++i) {
    const tavo_task_sample& t = set->tasks[i];
    EXPECT_EQ(uint64_t{t.power.total_user}, static_cast<uint64_t>(i) * 1000) << i;
    EXPECT_EQ(uint64_t{t.cpu_time_qos[0]}, uint64_t{t.power.total_user}) << i;
  }
  sampling::samples_destroy(set);
  EXPECT_EQ(s.emulated.live_task_handles(), 0u);
}

// Each thread's call keeps its own readings, and an inner call's answers are
// its own: the outer call's reading outlives it.
TEST_P(CallReadings, CallsOfThreadsAndNestedCallsKeepTheirOwnReadings) {
  Stack s;
  Host& host = top(s, GetParam());
  tavo::Context ctx(host);
  constexpr int kThreads = 4, kCalls = 50;
  std::atomic<int> torn{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kCalls; ++i) {
        CallScope call(host, kFlags);
        tavo_task_sample r;
        if (sampling::sample_pid(ctx, 100 + 100 * (i % 3), &r, 0, kFlags) != 0 ||
            uint64_t{r.cpu_time_qos[0]} != uint64_t{r.power.total_user})
          ++torn;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(s.source.reads, kThreads * kCalls);

  tavo_task_sample outer_first, inner, outer_again;
  {
    CallScope outer(host, kFlags);
    ASSERT_EQ(sampling::sample_pid(ctx, 200, &outer_first, 0, kFlags), 0);
    {
      CallScope nested(host, kFlags);
      ASSERT_EQ(sampling::sample_pid(ctx, 200, &inner, 0, kFlags), 0);
    }
    ASSERT_EQ(sampling::sample_pid(ctx, 200, &outer_again, 0, kFlags), 0);
  }
  EXPECT_EQ(s.source.reads, kThreads * kCalls + 2);
  EXPECT_NE(uint64_t{inner.power.total_user}, uint64_t{outer_first.power.total_user});
  EXPECT_EQ(uint64_t{outer_again.power.total_user}, uint64_t{outer_first.power.total_user});
  EXPECT_EQ(s.emulated.live_task_handles(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Hosts, CallReadings,
                         ::testing::Values(Top::kEmulated, Top::kWrapper, Top::kFaultInjecting),
                         [](const ::testing::TestParamInfo<Top>& p) {
                           switch (p.param) {
                             case Top::kEmulated:
                               return "Emulated";
                             case Top::kWrapper:
                               return "UnderHostWrapper";
                             case Top::kFaultInjecting:
                               break;
                           }
                           return "UnderFaultInjectingHost";
                         });

}  // namespace
}  // namespace tavo::host
