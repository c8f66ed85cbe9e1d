// Sharing the machine's energy by CPU time: what each instance gets, what is
// left for the kernel, and that a pass adds up to the machine.
#include "host/linux/energy/energy_attribution.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <vector>

namespace tavo::host::linux_backend {
namespace {

struct Member {
  int32_t pid;
  uint64_t start;  // tells instances of one pid apart
  uint64_t cpu_ns;
  kern_return_t result = kSuccess;
};

ProcessListing listing_of(const std::vector<Member>& members) {
  ProcessListing l;
  for (const Member& x : members) {
    l.instances.push_back(ProcessInstance{x.pid, 0, x.start});
    ProcessCounters c;
    c.user_ns = x.cpu_ns / 2;
    c.system_ns = x.cpu_ns - x.cpu_ns / 2;
    c.energy_nj = 12345;  // whatever the inner source left
    l.counters.push_back(c);
    l.results.push_back(x.result);
  }
  l.kernel_result = kSuccess;
  return l;
}

// One pass over `members` at reading `m`: each pid's figure, pid 0 the kernel's.
std::map<int32_t, uint64_t> pass(EnergyAttribution& a, const MachineReading& m,
                                 const std::vector<Member>& members) {
  ProcessListing l = listing_of(members);
  a.pass(m, &l);
  std::map<int32_t, uint64_t> out;
  for (size_t i = 0; i < members.size(); ++i) {
    if (l.results[i] == kSuccess) out[l.instances[i].pid] = l.counters[i].energy_nj;
  }
  out[0] = l.kernel.energy_nj;
  return out;
}

// The growth of every record of `now` over `before`, as the difference of two
// sample sets forms it: a pid new to `now` grows by its whole figure.
uint64_t growth(const std::map<int32_t, uint64_t>& now, const std::map<int32_t, uint64_t>& before) {
  uint64_t sum = 0;
  for (const auto& [pid, e] : now) {
    auto it = before.find(pid);
    const uint64_t old = it == before.end() ? 0 : it->second;
    sum += e > old ? e - old : 0;
  }
  return sum;
}

constexpr uint64_t kJ = 1'000'000'000;  // nJ

TEST(EnergyAttribution, APassSharesByCpuTimeAndTheKernelTakesTheRest) {
  EnergyAttribution a;
  auto p1 = pass(a, {5 * kJ, 10'000}, {{10, 1, 0}, {20, 1, 50}});
  EXPECT_EQ(p1, (std::map<int32_t, uint64_t>{{0, 0}, {10, 0}, {20, 0}})) << "counted from here";

  // 1 J over 1,000 ns of all CPUs: 300 and 100 ns of it.
  auto p2 = pass(a, {6 * kJ, 11'000}, {{10, 1, 300}, {20, 1, 150}});
  EXPECT_EQ(p2[10], 300'000'000u);
  EXPECT_EQ(p2[20], 100'000'000u);
  EXPECT_EQ(p2[0], 600'000'000u) << "idle, and no one else to give it to";
  EXPECT_EQ(growth(p2, p1), 1 * kJ);

  // 20 has gone, 30 is new (its CPU time before now is not ours to share),
  // 10's pid now holds another instance: both start from 0.
  auto p3 = pass(a, {8 * kJ, 12'000}, {{10, 2, 40}, {30, 1, 700}});
  EXPECT_EQ(p3[10], 0u);
  EXPECT_EQ(p3[30], 0u);
  EXPECT_EQ(p3[0], 2'600'000'000u);
  EXPECT_EQ(a.tracked(), 2u) << "the instance that went is forgotten";

  auto p4 = pass(a, {9 * kJ, 13'000}, {{10, 2, 540}, {30, 1, 950}});
  EXPECT_EQ(p4[10], 500'000'000u);
  EXPECT_EQ(p4[30], 250'000'000u);
  EXPECT_EQ(growth(p4, p3), 1 * kJ);
}

// Per-process times and per-CPU ticks are counted differently and may
// together claim more time than the CPUs had: the shares are scaled, so that
// they never outgrow the machine and the kernel never goes down.
TEST(EnergyAttribution, ProcessesClaimingMoreThanTheCpusHadShareTheWholeAndNoMore) {
  EnergyAttribution a;
  auto p1 = pass(a, {0, 0}, {{10, 1, 0}, {20, 1, 0}});
  auto p2 = pass(a, {7 * kJ, 1'000}, {{10, 1, 800}, {20, 1, 600}});
  EXPECT_EQ(p2[10], 4 * kJ);
  EXPECT_EQ(p2[20], 3 * kJ);
  EXPECT_EQ(p2[0], 0u);
  EXPECT_EQ(growth(p2, p1), 7 * kJ);
}

// Passes closer together than /proc/stat's tick: the CPUs' time may not move
// while the processes' own times do. Every pass still adds up on its own,
// and nothing an earlier pass settled is given out again.
TEST(EnergyAttribution, EachPassAddsUpWithinOneTickOfTheCpus) {
  EnergyAttribution a;
  auto p1 = pass(a, {0, 1'000}, {{10, 1, 0}, {20, 1, 0}});
  auto p2 = pass(a, {2 * kJ, 1'000}, {{10, 1, 0}, {20, 1, 0}});
  EXPECT_EQ(p2[10], 0u);
  EXPECT_EQ(p2[0], 2 * kJ) << "no time at all: the kernel's";
  EXPECT_EQ(growth(p2, p1), 2 * kJ);
  auto p3 = pass(a, {5 * kJ, 1'000}, {{10, 1, 100}, {20, 1, 300}});
  EXPECT_EQ(p3[10], 750'000'000u) << "the processes ran: theirs, by their times";
  EXPECT_EQ(p3[20], 2'250'000'000u);
  EXPECT_EQ(growth(p3, p2), 3 * kJ);
  auto p4 = pass(a, {7 * kJ, 2'000}, {{10, 1, 600}, {20, 1, 300}});
  EXPECT_EQ(p4[10], 1'750'000'000u) << "500 of 1,000 ns over this pass's 2 J alone";
  EXPECT_EQ(growth(p4, p3), 2 * kJ);
}

// A process listed by a pass that ends before its record is made (its name
// could no longer be read): its share of the pass is the kernel's, so that
// the records the pass did make add up to the machine.
TEST(EnergyAttribution, SharesOfRecordsThePassCouldNotMakeGoToTheKernel) {
  EnergyAttribution a;
  pass(a, {0, 0}, {{10, 1, 0}, {20, 1, 0}});
  ProcessListing l = listing_of({{10, 1, 400}, {20, 1, 400}});
  a.pass({2 * kJ, 1'000}, &l);
  ASSERT_EQ(l.counters[1].energy_nj, 800'000'000u);
  ASSERT_EQ(l.kernel.energy_nj, 400'000'000u);
  a.settle(&l, {1, 0});
  EXPECT_EQ(l.counters[0].energy_nj, 800'000'000u) << "a record that was made keeps its share";
  EXPECT_EQ(l.counters[1].energy_nj, 0u);
  EXPECT_EQ(l.kernel.energy_nj, 1'200'000'000u);
  EXPECT_EQ(l.counters[0].energy_nj + l.kernel.energy_nj, 2 * kJ);

  // Still there at the next pass: it goes on from the settled one, nothing twice.
  auto p3 = pass(a, {3 * kJ, 2'000}, {{10, 1, 400}, {20, 1, 900}});
  EXPECT_EQ(p3[20], 500'000'000u) << "500 of 1,000 ns of this pass's 1 J";
  EXPECT_EQ(p3[10], 800'000'000u);
  EXPECT_EQ(p3[0], 1'700'000'000u);

  a.settle(&l, {0, 0});
  EXPECT_EQ(l.kernel.energy_nj, 1'200'000'000u) << "a listing of an earlier pass is left alone";
  EXPECT_EQ(pass(a, {3 * kJ, 2'000}, {{10, 1, 400}, {20, 1, 900}})[0], 1'700'000'000u);
}

ExitedTask exit_of(int32_t pid, uint64_t cpu_ns) {
  ExitedTask e;
  e.pid = pid;
  e.user_ns = cpu_ns / 2;
  e.system_ns = cpu_ns - cpu_ns / 2;
  return e;
}

// Exits taken with a pass: one seen before gets its figure plus its growth's
// share since, one never seen its whole CPU's share of the interval, a zombie
// the listing still holds its live figure. The kernel keeps only the rest,
// so live growth, exits and the kernel add up to the machine.
TEST(EnergyAttribution, ExitsTakenWithAPassGetTheirSharesAndTheKernelTheRest) {
  EnergyAttribution a;
  pass(a, {5 * kJ, 10'000}, {{10, 1, 0}, {20, 1, 50}, {40, 1, 0}});
  auto p1 = pass(a, {6 * kJ, 11'000}, {{10, 1, 100}, {20, 1, 150}, {40, 1, 100}});
  ASSERT_EQ(p1[20], 100'000'000u);
  ASSERT_EQ(p1[40], 100'000'000u);

  // 1 J over 1,000 ns: 10 grew 300, 20 exited 100 ns later, 30 lived and
  // died within it on 200 ns, 40 is a zombie listed with its final 150.
  ProcessListing l = listing_of({{10, 1, 400}, {40, 1, 150}});
  std::vector<ExitedTask> exits = {exit_of(20, 250), exit_of(30, 200), exit_of(40, 150)};
  a.pass({7 * kJ, 12'000}, &l, &exits);
  EXPECT_EQ(l.counters[0].energy_nj, 400'000'000u);
  EXPECT_EQ(exits[0].energy_nj, 200'000'000u) << "its 100 before and 100 of this interval";
  EXPECT_EQ(exits[1].energy_nj, 200'000'000u);
  EXPECT_EQ(exits[2].energy_nj, l.counters[1].energy_nj) << "a zombie's is its live figure";
  EXPECT_EQ(l.counters[1].energy_nj, 150'000'000u);
  const uint64_t live_growth = (400'000'000u - p1[10]) + (150'000'000u - p1[40]);
  const uint64_t exited_growth = (exits[0].energy_nj - p1[20]) + exits[1].energy_nj;
  EXPECT_EQ(live_growth + exited_growth + (l.kernel.energy_nj - p1[0]), 1 * kJ);
  EXPECT_EQ(l.kernel.energy_nj - p1[0], 350'000'000u);

  // More CPU claimed than the machine had: the exits' growth scales down
  // with the others', never past the interval's energy.
  ProcessListing busy = listing_of({{10, 1, 1'400}});
  std::vector<ExitedTask> many = {exit_of(50, 1'000), exit_of(40, 150)};
  a.pass({8 * kJ, 13'000}, &busy, &many);
  EXPECT_EQ(busy.counters[0].energy_nj - 400'000'000u, 500'000'000u);
  EXPECT_EQ(many[0].energy_nj, 500'000'000u);
  EXPECT_EQ(many[1].energy_nj, 150'000'000u) << "no growth since its last figure";
  EXPECT_EQ(busy.kernel.energy_nj, l.kernel.energy_nj);
}

// The first pass has nothing to share: an exit then is the kernel's.
TEST(EnergyAttribution, AnExitAtTheFirstPassGetsNothing) {
  EnergyAttribution a;
  ProcessListing l = listing_of({{10, 1, 0}});
  std::vector<ExitedTask> exits = {exit_of(20, 500)};
  a.pass({5 * kJ, 10'000}, &l, &exits);
  EXPECT_EQ(exits[0].energy_nj, 0u);
}

TEST(EnergyAttribution, AnInstanceThatCouldNotBeReadKeepsItsFigureAndItsInterval) {
  EnergyAttribution a;
  pass(a, {0, 0}, {{10, 1, 0}});
  auto denied = pass(a, {1 * kJ, 1'000}, {{10, 1, 0, kDenied}});
  EXPECT_EQ(denied.count(10), 0u);
  EXPECT_EQ(a.tracked(), 1u);
  auto again = pass(a, {3 * kJ, 3'000}, {{10, 1, 1'500}});
  EXPECT_EQ(again[10], 1'500'000'000u) << "1,500 of 3,000 ns over the whole 3 J";
}

TEST(EnergyAttribution, SingleReadsBetweenPassesStillAddUp) {
  EnergyAttribution a;
  auto p1 = pass(a, {0, 0}, {{10, 1, 0}, {20, 1, 0}});
  // 10 alone: 2 J over 2,000 ns, 1,000 of them its own.
  EXPECT_EQ(a.single(ProcessInstance{10, 0, 1}, 1'000, {2 * kJ, 2'000}), 1 * kJ);
  EXPECT_EQ(a.single(ProcessInstance{40, 0, 1}, 9'000, {2 * kJ, 2'000}), 0u) << "first seen";
  EXPECT_EQ(a.kernel({2 * kJ, 2'000}), 1 * kJ);
  auto p2 = pass(a, {4 * kJ, 4'000}, {{10, 1, 1'000}, {20, 1, 2'000}, {40, 1, 9'000}});
  EXPECT_EQ(p2[10], 1 * kJ) << "nothing more: it did not run after its own reading";
  EXPECT_EQ(p2[20], 2 * kJ);
  EXPECT_EQ(p2[40], 0u);
  EXPECT_EQ(growth(p2, p1), 4 * kJ);
  EXPECT_EQ(p2[0], 1 * kJ);
}

// A walk names an instance by pid and start time, a single read may add its
// inode: one process all the same. Another inode on the same start is not.
TEST(EnergyAttribution, AnInstanceIsTheSameWithOrWithoutItsInode) {
  EnergyAttribution a;
  pass(a, {0, 0}, {{10, 1, 0}});
  EXPECT_EQ(a.single(ProcessInstance{10, 77, 1}, 500, {2 * kJ, 1'000}), 1 * kJ);
  auto p = pass(a, {4 * kJ, 2'000}, {{10, 1, 1'500}});
  EXPECT_EQ(p[10], 3 * kJ) << "1 J, then all of the next 2 J";
  EXPECT_EQ(a.single(ProcessInstance{10, 78, 1}, 1'500, {4 * kJ, 2'000}), 0u) << "another one";
}

TEST(EnergyAttribution, TheKernelsFigureNeverGoesDown) {
  EnergyAttribution a;
  EXPECT_EQ(a.kernel({10 * kJ, 0}), 0u);
  EXPECT_EQ(a.single(ProcessInstance{10, 0, 1}, 0, {10 * kJ, 0}), 0u);
  EXPECT_EQ(a.kernel({12 * kJ, 1'000}), 2 * kJ);
  // A reading of 10 that shares energy the kernel's figure already holds.
  EXPECT_EQ(a.single(ProcessInstance{10, 0, 1}, 1'000, {12 * kJ, 1'000}), 2 * kJ);
  EXPECT_EQ(a.kernel({12 * kJ, 1'000}), 2 * kJ);
  EXPECT_EQ(a.kernel({13 * kJ, 2'000}), 2 * kJ) << "waits until the machine has caught up";
  EXPECT_EQ(a.kernel({15 * kJ, 3'000}), 3 * kJ);
}

TEST(EnergyAttribution, SingleReadsOfEverNewInstancesStayBounded) {
  EnergyAttribution a;
  const ProcessInstance kept{7, 0, 1};
  uint64_t cpu = 0;
  for (int32_t pid = 100; pid < 20'100; ++pid) {
    const MachineReading m{static_cast<uint64_t>(pid) * kJ, static_cast<uint64_t>(pid) * 1'000};
    a.single(ProcessInstance{pid, 0, 1}, 0, m);
    cpu += 10;
    a.single(kept, cpu, m);  // read all along: never forgotten
  }
  EXPECT_LT(a.tracked(), 200u);
  EXPECT_GT(a.single(kept, cpu + 1'000, {30'000 * kJ, 30'000'000}), 0u);
}

}  // namespace
}  // namespace tavo::host::linux_backend
