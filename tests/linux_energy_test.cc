// Energy per process on the real kernel, with the machine's counters in a
// synthetic sysfs tree that the test advances in place: passes add up to the
// zones' growth, CPU time sets the shares, a wrap loses nothing.
#include <gtest/gtest.h>
#include <poll.h>
#include <time.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "host/call_scope.h"
#include "host/linux/linux_host.h"
#include "sampling/context.h"
#include "sampling/sample_one.h"
#include "sampling/sample_set.h"
#include "support/child_process.h"
#include "support/fake_sysfs.h"

namespace tavo::host::linux_backend {
namespace {

using tavo::testing::Child;
using tavo::testing::FakeSysfs;

constexpr uint64_t kFlags = TAVO_SAMPLE_CPU | TAVO_SAMPLE_AGE;

uint64_t now_ns() {
  timespec ts;
  clock_gettime(CLOCK_BOOTTIME, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1'000'000'000u + static_cast<uint64_t>(ts.tv_nsec);
}

MachineEnergyConfig config_for(const FakeSysfs& tree) {
  MachineEnergyConfig c = machine_energy_from_environment("/proc");
  c.sysfs_root = tree.root();
  c.model.reset();
  return c;
}

// A LinuxHost with its own context and the two sets of successive passes.
class Sampler {
 public:
  explicit Sampler(const MachineEnergyConfig& c) : host_("/proc", c), ctx_(host_) {
    before_ = sampling::samples_init(ctx_, kFlags);
    now_ = sampling::samples_init(ctx_, kFlags);
    delta_ = sampling::samples_init(ctx_, kFlags);
  }
  ~Sampler() {
    for (tavo_samples* s : {before_, now_, delta_}) {
      if (s != nullptr) sampling::samples_destroy(s);
    }
  }
  bool ready() const { return before_ != nullptr && now_ != nullptr && delta_ != nullptr; }
  LinuxHost& host() { return host_; }

  // A pass; the growth of each pid over the previous pass (the whole figure
  // for a pid new to it), as the difference of two sets gives it.
  std::map<int32_t, uint64_t> pass() {
    std::swap(before_, now_);
    {
      CallScope scope(host_, kFlags);
      sampling::samples_sample(ctx_, now_);
    }
    sampling::samples_delta(now_, before_, delta_);
    std::map<int32_t, uint64_t> out;
    for (int32_t i = 0; i < delta_->num_tasks; ++i)
      out[delta_->tasks[i].pid] = delta_->tasks[i].task_energy;
    return out;
  }
  std::map<int32_t, uint64_t> figures() const {
    std::map<int32_t, uint64_t> out;
    for (int32_t i = 0; i < now_->num_tasks; ++i)
      out[now_->tasks[i].pid] = now_->tasks[i].task_energy;
    return out;
  }

 private:
  LinuxHost host_;
  Context ctx_;
  tavo_samples* before_ = nullptr;
  tavo_samples* now_ = nullptr;
  tavo_samples* delta_ = nullptr;
};

uint64_t sum(const std::map<int32_t, uint64_t>& m) {
  uint64_t s = 0;
  for (const auto& [pid, e] : m) s += e;
  return s;
}

// The counters of a two-socket machine; a writer advances them as a kernel
// would, package-0 wrapping at a small range. Only packages and dram count.
class Machine {
 public:
  static constexpr uint64_t kRange = 20'000'000;

  Machine() {
    for (int p = 0; p < 2; ++p) {
      const std::string pkg = "intel-rapl:" + std::to_string(p);
      zone(pkg, "package-" + std::to_string(p), p == 0 ? kRange - 150'000 : 1'000, true);
      zone(pkg + ":0", "core", 5'000, false);
      zone(pkg + ":1", "uncore", 5'000, false);
      zone(pkg + ":2", "dram", 7'000, true);
      zone("intel-rapl-mmio:" + std::to_string(p), "package-" + std::to_string(p), 9'000, false);
    }
  }
  const FakeSysfs& tree() const { return tree_; }

  // One step of every counter; the µJ that count.
  uint64_t advance() {
    uint64_t counted = 0;
    for (Zone& z : zones_) {
      const uint64_t step = z.counts ? (z.name.rfind("package", 0) == 0 ? 61'000 : 4'000) : 50'000;
      z.value += step;
      if (z.value > kRange) z.value -= kRange;
      tree_.write_uj(tree_.rapl_energy(z.dir), z.value);
      if (z.counts) counted += step;
    }
    return counted;
  }

 private:
  struct Zone {
    std::string dir, name;
    uint64_t value;
    bool counts;
  };
  void zone(const std::string& dir, const std::string& name, uint64_t uj, bool counts) {
    tree_.rapl_zone(dir, name, uj, kRange);
    zones_.push_back(Zone{dir, name, uj, counts});
  }
  FakeSysfs tree_;
  std::vector<Zone> zones_;
};

// A child that, told to go, burns `cpu_ns` of CPU and says so, then sleeps.
std::unique_ptr<Child> burner(long long cpu_ns) {
  return std::make_unique<Child>([cpu_ns](Child& self) {
    if (!self.wait()) _exit(0);
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    tavo::testing::burn_cpu_ns(t.tv_sec * 1'000'000'000LL + t.tv_nsec + cpu_ns);
    self.signal();
    tavo::testing::sleep_forever();
  });
}

TEST(LinuxEnergy, PassesAddUpToTheZonesAndCpuTimeSetsTheShares) {
  if (!tavo::testing::is_root()) GTEST_SKIP() << "sample sets need root";
  Machine machine;
  // `stepping` passes on every step of the writer, `spanning` only around
  // the whole run: the children's shares then come from one interval.
  Sampler stepping(config_for(machine.tree()));
  Sampler spanning(config_for(machine.tree()));
  ASSERT_TRUE(stepping.ready() && spanning.ready());
  EnergySourceInfo info;
  stepping.host().energy_source(&info);
  ASSERT_STREQ(info.source, "rapl");
  ASSERT_STREQ(info.zones,
               "intel-rapl:0 package-0, intel-rapl:0:2 dram, intel-rapl:1 package-1, "
               "intel-rapl:1:2 dram");

  auto three = burner(1'800'000'000);
  auto one = burner(600'000'000);
  stepping.pass();
  spanning.pass();
  three->signal();
  one->signal();

  uint64_t written_uj = 0;
  int done = 0;
  int steps = 0;
  uint64_t idle_share = 0;  // a step on a saturated machine may have none
  pollfd waits[2] = {{three->in_fd(), POLLIN, 0}, {one->in_fd(), POLLIN, 0}};
  // Bounded: the children need 2.4 s of CPU between them.
  for (const uint64_t deadline = now_ns() + 100'000'000'000ull; done < 2 && now_ns() < deadline;) {
    const uint64_t step_uj = machine.advance();
    written_uj += step_uj;
    const auto growth = stepping.pass();
    ++steps;
    SCOPED_TRACE(::testing::Message() << "step " << steps);
    EXPECT_NEAR(static_cast<double>(sum(growth)), step_uj * 1000.0, step_uj * 10.0);
    idle_share += growth.at(0);
    if (poll(waits, 2, 50) > 0) {
      for (pollfd& w : waits) {
        if (w.revents != 0 && w.fd >= 0) {
          ++done;
          w.fd = -1;
        }
      }
    }
  }
  ASSERT_EQ(done, 2) << "the children did not finish";
  ASSERT_GE(steps, 4) << "package-0 wraps at the third step";
  EXPECT_GT(idle_share, 0u) << "the idle and kernel share goes to pid 0";

  const uint64_t last_uj = machine.advance();
  written_uj += last_uj;
  const auto whole = spanning.pass();
  EXPECT_NEAR(static_cast<double>(sum(whole)), written_uj * 1000.0, written_uj * 10.0)
      << "one wrap of package-0 between the two passes, counted whole";
  const double ratio =
      static_cast<double>(whole.at(three->pid())) / static_cast<double>(whole.at(one->pid()));
  EXPECT_NEAR(ratio, 3.0, 0.15);

  // The figures themselves: counted from the first pass, shares of one whole.
  const auto figures = spanning.figures();
  EXPECT_EQ(figures.at(three->pid()), whole.at(three->pid()));
  EXPECT_LT(figures.at(three->pid()) + figures.at(one->pid()), written_uj * 1000);
}

TEST(LinuxEnergy, ASingleSampleGetsItsShareOfItsOwnInterval) {
  Machine machine;
  LinuxHost host("/proc", config_for(machine.tree()));
  Context ctx(host);
  auto child = burner(300'000'000);
  auto sample = [&](int32_t pid, uint64_t flags) {
    tavo_task_sample r{};
    CallScope scope(host, flags);
    EXPECT_EQ(sampling::sample_pid(ctx, pid, &r, 0, flags), 0);
    return r;
  };
  const tavo_task_sample first = sample(child->pid(), kFlags);
  EXPECT_EQ(first.task_energy, 0u) << "counted from the first reading";
  child->signal();
  ASSERT_TRUE(child->wait());
  uint64_t written_uj = machine.advance();
  const tavo_task_sample second = sample(child->pid(), kFlags);
  EXPECT_GT(second.task_energy, 0u);
  EXPECT_LE(second.task_energy, written_uj * 1000);
  const tavo_task_sample without_cpu = sample(child->pid(), TAVO_SAMPLE_AGE);
  EXPECT_EQ(without_cpu.task_energy, 0u) << "an energy figure is part of the CPU group";
  written_uj += machine.advance();
  const tavo_task_sample kernel = sample(0, kFlags);
  EXPECT_GT(kernel.task_energy, 0u);
  EXPECT_LE(kernel.task_energy + second.task_energy, written_uj * 1000);
}

TEST(LinuxEnergy, ADeclaredModelStandsInWhereThereAreNoCounters) {
  if (!tavo::testing::is_root()) GTEST_SKIP() << "sample sets need root";
  FakeSysfs empty;
  MachineEnergyConfig c = config_for(empty);
  c.model = PowerModel{10, 110};
  Sampler s(c);
  ASSERT_TRUE(s.ready());
  EnergySourceInfo info;
  s.host().energy_source(&info);
  EXPECT_STREQ(info.source, "model");
  EXPECT_STREQ(info.zones, "declared: idle 10 W, busy 110 W");

  const uint64_t begin1 = now_ns();
  s.pass();
  const uint64_t end1 = now_ns();
  for (int i = 0; i < 5; ++i) poll(nullptr, 0, 20);
  const uint64_t begin2 = now_ns();
  const auto growth = s.pass();
  const uint64_t end2 = now_ns();
  // Between idle power over the least time the readings can be apart and
  // busy power over the most.
  EXPECT_GE(sum(growth), 10 * (begin2 - end1));
  EXPECT_LE(sum(growth), 110 * (end2 - begin1));
}

TEST(LinuxEnergy, NoCountersAndNoModelIsNoSource) {
  FakeSysfs empty;
  LinuxHost host("/proc", config_for(empty));
  EnergySourceInfo info;
  host.energy_source(&info);
  EXPECT_STREQ(info.source, "none");
  EXPECT_STREQ(info.zones, "no energy counters found");
  Context ctx(host);
  tavo_task_sample r{};
  CallScope scope(host, kFlags);
  ASSERT_EQ(sampling::sample_pid(ctx, getpid(), &r, 0, kFlags), 0);
  EXPECT_EQ(r.task_energy, 0u);
}

}  // namespace
}  // namespace tavo::host::linux_backend
