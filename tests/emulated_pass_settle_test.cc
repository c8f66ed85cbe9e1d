// A pass over the emulated host, from a scripted process source: the kernel's
// record comes last, and the source learns which listed instances reached a
// record before the kernel's is made.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "host/call_scope.h"
#include "host/emulated/emulated_host.h"
#include "host/process_source.h"
#include "sampling/context.h"
#include "sampling/sample_set.h"

namespace tavo::host {
namespace {

// Two processes; 200 has gone by the time its name is asked for. settle()
// gives the kernel what the undelivered ones held, as an energy source does.
class ScriptedSource : public ProcessSource {
 public:
  kern_return_t list(uint32_t, bool with_kernel, ProcessListing* out) override {
    out->clear();
    for (int32_t pid : {100, 200, 300}) {
      out->instances.push_back(ProcessInstance{pid, 0, static_cast<uint64_t>(pid)});
      ProcessCounters c;
      c.user_ns = 1000;
      c.start_ns = 5;
      c.energy_nj = static_cast<uint64_t>(pid) * 10;
      out->counters.push_back(c);
      out->results.push_back(kSuccess);
    }
    if (with_kernel) {
      out->kernel.energy_nj = 7;
      out->kernel_result = kSuccess;
    }
    out->energy_pass = 1;
    return kSuccess;
  }
  kern_return_t read(int32_t, const ProcessInstance*, uint32_t, ProcessInstance*,
                     ProcessCounters*) override {
    return kGone;
  }
  int executable_path(const ProcessInstance& p, char* buf, uint32_t size) override {
    if (p.pid == 200 || size < 8) return -1;
    std::strcpy(buf, "/bin/x");
    return 6;
  }
  kern_return_t kernel_totals(uint32_t, ProcessCounters* out) override {
    *out = ProcessCounters{};
    return kSuccess;
  }
  uint64_t clock_ns() override { return ++clock_; }
  uint32_t effective_uid() override { return 0; }
  NetStats* netstats() override { return nullptr; }
  void settle(ProcessListing* listing, const std::vector<uint8_t>& delivered) override {
    ++settled;
    seen = delivered;
    for (size_t i = 0; i < delivered.size(); ++i) {
      if (delivered[i] == 0) {
        listing->kernel.energy_nj += listing->counters[i].energy_nj;
        listing->counters[i].energy_nj = 0;
      }
    }
  }

  int settled = 0;
  std::vector<uint8_t> seen;

 private:
  uint64_t clock_ = 1000;
};

TEST(EmulatedPass, TheKernelComesLastAndTakesWhatNoRecordCouldHold) {
  ScriptedSource source;
  emulated::EmulatedHost host(&source);
  tavo::Context ctx(host);
  const uint64_t flags = TAVO_SAMPLE_NAME | TAVO_SAMPLE_CPU;
  tavo_samples* set = sampling::samples_init(ctx, flags);
  ASSERT_NE(set, nullptr);
  {
    CallScope scope(host, flags);
    ASSERT_EQ(sampling::samples_sample(ctx, set), 3);  // the kernel, 100 and 300
  }
  EXPECT_EQ(source.settled, 1);
  EXPECT_EQ(source.seen, (std::vector<uint8_t>{1, 0, 1}));
  ASSERT_EQ(set->tasks[0].pid, 0);
  EXPECT_EQ(set->tasks[0].task_energy, 7u + 2000u) << "its own and 200's";
  EXPECT_EQ(set->tasks[1].pid, 100);
  EXPECT_EQ(set->tasks[1].task_energy, 1000u);
  EXPECT_EQ(set->tasks[2].pid, 300);
  EXPECT_EQ(set->tasks[2].task_energy, 3000u);
  sampling::samples_destroy(set);
  EXPECT_EQ(host.live_task_handles(), 0u);
}

}  // namespace
}  // namespace tavo::host
