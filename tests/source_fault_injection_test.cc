// The emulated host and the sampler over a process source that goes wrong as
// the kernel can (FaultInjectingSource): each fault gives a clear failure or
// the documented record, never a wrong record, a lost one, a leaked handle or
// a call left open.
#include "host/testing/source_fault_injection.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include "host/call_scope.h"
#include "host/emulated/emulated_host.h"
#include "host/testing/fake_process_source.h"
#include "sampling/context.h"
#include "sampling/sample_one.h"
#include "sampling/sample_set.h"

namespace tavo::host {
namespace {

using fake::FakeProcessSource;

constexpr uint64_t kFlags =
    TAVO_SAMPLE_NAME | TAVO_SAMPLE_CPU | TAVO_SAMPLE_DISK | TAVO_SAMPLE_WAIT | TAVO_SAMPLE_AGE;

// Three processes, 1 ms of user time each per pid order, under the wrapper.
struct World {
  World() {
    for (const char* path : {"/usr/bin/cat", "/usr/bin/dd", "/usr/bin/tee"}) {
      const int32_t pid = fake.start(path);
      fake.counters(pid)->user_ns = 1'000'000 * static_cast<uint64_t>(pids.size() + 1);
      pids.push_back(pid);
    }
  }
  FakeProcessSource fake;
  FaultInjectingSource faults{&fake};
  emulated::EmulatedHost host{&faults};
  tavo::Context ctx{host};
  std::vector<int32_t> pids;
};

// A pass as an exported call runs it: -1 when it failed as a whole.
int32_t pass(World& w, tavo_samples* set) {
  CallScope call(w.host, set->flags);
  try {
    return sampling::samples_sample(w.ctx, set);
  } catch (...) {
    return -1;
  }
}

std::vector<std::string> names_of(const tavo_samples* set) {
  std::vector<std::string> names;
  for (int32_t i = 0; i < set->num_tasks; ++i) names.emplace_back(set->tasks[i].name);
  return names;
}

struct PassCase {
  const char* what;
  std::function<void(World&)> arm;
  int32_t result;                  // of the pass with the fault
  std::vector<std::string> names;  // its records, the kernel's first
};

TEST(SourceFaults, APassHoldsWhatCouldBeReadAndTheNextIsWhole) {
  const std::vector<std::string> whole = {"kernel_task", "cat", "dd", "tee"};
  const PassCase cases[] = {
      {"the listing fails",
       [](World& w) { w.faults.fail_nth(SourceOp::kList, 1, {.code = kIoError}); },
       -1,
       {}},
      {"the listing runs out of memory",
       [](World& w) { w.faults.fail_nth(SourceOp::kList, 1, {.code = kNoMemory}); },
       -1,
       {}},
      {"the listing throws bad_alloc",
       [](World& w) { w.faults.fail_nth(SourceOp::kList, 1, {.bad_alloc = true}); },
       -1,
       {}},
      {"one process vanishes between its listing and its name",
       [](World& w) { w.faults.vanish(w.pids[1]); },
       3,
       {"kernel_task", "cat", "tee"}},
      {"one process is found gone by the walk",
       [](World& w) { w.faults.vanish(w.pids[1], /*during_listing=*/true); },
       3,
       {"kernel_task", "cat", "tee"}},
      {"one process may not be read",
       [](World& w) { w.faults.fail_listed(w.pids[2], kDenied); },
       3,
       {"kernel_task", "cat", "dd"}},
      {"one path fails, its command stands in",
       [](World& w) { w.faults.fail_nth(SourceOp::kExecutablePath, 2, {.name_result = 0}); }, 4,
       whole},
      {"one process has no name at all",
       [](World& w) { w.faults.garble_names(w.pids[0], {.none = true}); },
       3,
       {"kernel_task", "dd", "tee"}},
      {"a path cut short",
       [](World& w) { w.faults.garble_names(w.pids[0], {.keep = 8}); },
       4,
       {"kernel_task", "bin", "dd", "tee"}},
  };
  for (const PassCase& c : cases) {
    SCOPED_TRACE(c.what);
    World w;
    tavo_samples* set = sampling::samples_init(w.ctx, kFlags);
    ASSERT_NE(set, nullptr);
    c.arm(w);
    EXPECT_EQ(pass(w, set), c.result);
    EXPECT_EQ(names_of(set), c.names);
    for (int32_t i = 1; i < set->num_tasks; ++i) {
      // A record holds its own process's counters, whatever failed beside it.
      const int32_t pid = set->tasks[i].pid;
      EXPECT_EQ(uint64_t{set->tasks[i].power.total_user}, w.fake.counters(pid)->user_ns) << pid;
    }
    w.faults.clear_faults();
    EXPECT_EQ(pass(w, set), 4);
    EXPECT_EQ(names_of(set), whole);
    sampling::samples_destroy(set);
    EXPECT_EQ(w.host.live_task_handles(), 0u);
  }
}

// Hostile bytes for a name reach the record cut to its room, terminated.
TEST(SourceFaults, GarbledNamesAreCutToTheRecord) {
  World w;
  const std::string garbage = "/tmp/\n\x1b[2J\xff\xfe" + std::string(300, 'x');
  w.faults.garble_names(0, {.bytes = garbage});
  tavo_task_sample r;
  {
    CallScope call(w.host, kFlags);
    ASSERT_EQ(sampling::sample_pid(w.ctx, w.pids[0], &r, 0, kFlags), 0);
  }
  ASSERT_NE(std::memchr(r.name, '\0', sizeof r.name), nullptr);
  EXPECT_EQ(std::string(r.name), garbage.substr(5, sizeof r.name - 1));
}

// A read that throws mid-sample leaks no handle and leaves no call open: the
// next call reads afresh.
TEST(SourceFaults, AThrowingReadLeaksNothing) {
  World w;
  tavo_task_sample r;
  w.faults.fail_nth(SourceOp::kRead, 1, {.bad_alloc = true});
  {
    CallScope call(w.host, kFlags);
    EXPECT_THROW(sampling::sample_pid(w.ctx, w.pids[0], &r, 0, kFlags), std::bad_alloc);
  }
  EXPECT_EQ(w.host.live_task_handles(), 0u);
  w.fake.counters(w.pids[0])->user_ns = 42;
  {
    CallScope call(w.host, kFlags);
    ASSERT_EQ(sampling::sample_pid(w.ctx, w.pids[0], &r, 0, kFlags), 0);
  }
  EXPECT_EQ(uint64_t{r.power.total_user}, 42u);
  EXPECT_EQ(w.faults.calls(SourceOp::kRead), 2u);
}

// Every call of a pass failing in turn, each way a call can fail: the pass
// fails or holds the records it could make, right ones, and nothing leaks.
TEST(SourceFaults, EveryCallOfAPassFailingInTurn) {
  const SourceFault faults[] = {
      {.code = kGone, .name_result = -1},
      {.code = kDenied, .name_result = 0},
      {.code = kNoMemory, .name_result = -1},
      {.bad_alloc = true},
  };
  for (const SourceFault& fault : faults) {
    uint64_t runs = sweep_failures([&](uint64_t n) {
      World w;
      tavo_samples* set = sampling::samples_init(w.ctx, kFlags);
      EXPECT_NE(set, nullptr);
      if (set == nullptr) return false;
      EXPECT_EQ(pass(w, set), 4);
      w.faults.fail_nth_call(n, fault);
      const int32_t got = pass(w, set);
      EXPECT_TRUE(got == -1 || (got >= 1 && got <= 4)) << got;
      EXPECT_EQ(set->num_tasks, got < 0 ? 0 : got);
      for (int32_t i = 1; i < set->num_tasks; ++i) {
        const int32_t pid = set->tasks[i].pid;
        EXPECT_EQ(uint64_t{set->tasks[i].power.total_user}, w.fake.counters(pid)->user_ns);
      }
      w.faults.clear_faults();
      EXPECT_EQ(pass(w, set), 4) << "the next pass is whole";
      sampling::samples_destroy(set);
      EXPECT_EQ(w.host.live_task_handles(), 0u);
      return w.faults.failures() != 0;
    });
    EXPECT_GT(runs, 3u) << "the listing and each name failed in turn";
  }
}

// Armed faults count their own calls, from the next one on, once or on.
TEST(SourceFaults, TheNthCallFailsOnceOrFromThenOn) {
  FakeProcessSource fake;
  const int32_t pid = fake.start("/bin/true");
  FaultInjectingSource faults(&fake);
  ProcessInstance id;
  ProcessCounters c;
  faults.fail_nth(SourceOp::kRead, 2, {.code = kDenied});
  faults.fail_nth(SourceOp::kKernelTotals, 1, {.code = kIoError, .repeat = Repeat::kFromThenOn});
  std::vector<kern_return_t> reads, kernel;
  for (int i = 0; i < 3; ++i) {
    reads.push_back(faults.read(pid, nullptr, kAllGroups, &id, &c));
    kernel.push_back(faults.kernel_totals(kAllGroups, &c));
  }
  EXPECT_EQ(reads, (std::vector<kern_return_t>{kSuccess, kDenied, kSuccess}));
  EXPECT_EQ(kernel, (std::vector<kern_return_t>{kIoError, kIoError, kIoError}));
  EXPECT_EQ(faults.failures(), 4u);
  EXPECT_EQ(faults.calls(SourceOp::kRead), 3u);
  EXPECT_EQ(std::string(source_op_name(SourceOp::kCommandName)), "command_name");
}

}  // namespace
}  // namespace tavo::host
