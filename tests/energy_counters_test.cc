// The machine's energy counters found in a sysfs tree: which zones count,
// which never do, wraps, and trees that cannot be read.
#include "host/linux/energy/energy_counters.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "support/fake_sysfs.h"

namespace tavo::host::linux_backend {
namespace {

using tavo::testing::FakeSysfs;

struct Layout {
  const char* what;
  std::function<void(const FakeSysfs&)> build;
  const char* source;
  const char* zones;  // exact, or for "none" a part of the reason
  // Files advanced between two readings, by µJ, and the growth that must show.
  std::vector<std::pair<std::string, uint64_t>> advance;
  uint64_t growth_uj;
};

const std::string kPowercap = "class/powercap/";

void intel_two_sockets(const FakeSysfs& t) {
  for (int p = 0; p < 2; ++p) {
    const std::string pkg = "intel-rapl:" + std::to_string(p);
    t.rapl_zone(pkg, "package-" + std::to_string(p), 1000);
    t.rapl_zone(pkg + ":0", "core", 1000);
    t.rapl_zone(pkg + ":1", "uncore", 1000);
    t.rapl_zone(pkg + ":2", "dram", 1000);
    t.rapl_zone("intel-rapl-mmio:" + std::to_string(p), "package-" + std::to_string(p), 1000);
  }
  t.write(kPowercap + "intel-rapl/enabled", "1\n");  // the control type, not a zone
}

const Layout kLayouts[] = {
    {"Intel, two sockets: packages and dram; core, uncore and mmio never",
     intel_two_sockets,
     "rapl",
     "intel-rapl:0 package-0, intel-rapl:0:2 dram, intel-rapl:1 package-1, intel-rapl:1:2 dram",
     {{"intel-rapl:0", 100},
      {"intel-rapl:0:0", 60},
      {"intel-rapl:0:1", 20},
      {"intel-rapl:0:2", 7},
      {"intel-rapl:1", 200},
      {"intel-rapl:1:0", 150},
      {"intel-rapl:1:2", 9},
      {"intel-rapl-mmio:0", 100},
      {"intel-rapl-mmio:1", 200}},
     100 + 7 + 200 + 9},
    {"AMD: one package with core subzones",
     [](const FakeSysfs& t) {
       t.rapl_zone("intel-rapl:0", "package-0", 5);
       t.rapl_zone("intel-rapl:0:0", "core", 5);
       t.rapl_zone("intel-rapl:0:1", "core", 5);
     },
     "rapl",
     "intel-rapl:0 package-0",
     {{"intel-rapl:0", 300}, {"intel-rapl:0:0", 100}, {"intel-rapl:0:1", 100}},
     300},
    {"laptop: psys is left out beside a package",
     [](const FakeSysfs& t) {
       t.rapl_zone("intel-rapl:0", "package-0", 5);
       t.rapl_zone("intel-rapl:1", "psys", 5);
     },
     "rapl",
     "intel-rapl:0 package-0",
     {{"intel-rapl:0", 40}, {"intel-rapl:1", 90}},
     40},
    {"psys only",
     [](const FakeSysfs& t) {
       t.rapl_zone("intel-rapl:0", "psys", 5);
       t.rapl_zone("intel-rapl:0:0", "core", 5);
     },
     "rapl",
     "intel-rapl:0 psys",
     {{"intel-rapl:0", 70}, {"intel-rapl:0:0", 10}},
     70},
    {"hwmon only: a device's socket sensors, not its cores; every sensor of a plain one",
     [](const FakeSysfs& t) {
       const std::string d = "class/hwmon/hwmon0/";
       t.write(d + "name", "amd_energy\n");
       t.write_uj(d + "energy1_input", 10);
       t.write(d + "energy1_label", "Ecore000\n");
       t.write_uj(d + "energy2_input", 10);
       t.write(d + "energy2_label", "Ecore001\n");
       t.write_uj(d + "energy17_input", 10);
       t.write(d + "energy17_label", "Esocket0\n");
       t.write("class/hwmon/hwmon1/name", "ina238\n");
       t.write_uj("class/hwmon/hwmon1/energy1_input", 10);
       t.write_uj("class/hwmon/hwmon1/power1_input", 10);
     },
     "hwmon",
     "hwmon0 amd_energy energy17 (Esocket0), hwmon1 ina238 energy1",
     {{"class/hwmon/hwmon0/energy1_input", 30},
      {"class/hwmon/hwmon0/energy2_input", 30},
      {"class/hwmon/hwmon0/energy17_input", 80},
      {"class/hwmon/hwmon1/energy1_input", 5}},
     85},
    {"powercap that cannot be read falls back to hwmon",
     [](const FakeSysfs& t) {
       t.write("class/powercap/intel-rapl:0/name", "package-0\n");
       std::filesystem::create_directories(t.path(kPowercap + "intel-rapl:0/energy_uj"));
       t.write("class/hwmon/hwmon0/name", "acpi\n");
       t.write_uj("class/hwmon/hwmon0/energy1_input", 1);
     },
     "hwmon",
     "hwmon0 acpi energy1",
     {{"class/hwmon/hwmon0/energy1_input", 12}},
     12},
    {"one unreadable package: no source rather than half a machine",
     [](const FakeSysfs& t) {
       t.rapl_zone("intel-rapl:0", "package-0", 5);
       t.write("class/powercap/intel-rapl:1/name", "package-1\n");
       std::filesystem::create_directories(t.path(kPowercap + "intel-rapl:1/energy_uj"));
     },
     "none",
     "intel-rapl:1 unreadable",
     {},
     0},
    {"a FIFO where the counter should be: refused, without waiting on it",
     [](const FakeSysfs& t) {
       t.write("class/powercap/intel-rapl:0/name", "package-0\n");
       mkfifo(t.path(kPowercap + "intel-rapl:0/energy_uj").c_str(), 0644);
     },
     "none",
     "intel-rapl:0 unreadable",
     {},
     0},
    {"a counter that is not a number",
     [](const FakeSysfs& t) {
       t.write("class/powercap/intel-rapl:0/name", "package-0\n");
       t.write(kPowercap + "intel-rapl:0/energy_uj", "12a4\n");
     },
     "none",
     "intel-rapl:0 unreadable",
     {},
     0},
    {"a dangling link",
     [](const FakeSysfs& t) {
       std::filesystem::create_directories(t.path(kPowercap));
       symlink("/nonexistent/intel-rapl:0", t.path(kPowercap + "intel-rapl:0").c_str());
     },
     "none",
     "no energy counters found",
     {},
     0},
    {"no tree at all", [](const FakeSysfs&) {}, "none", "no energy counters found", {}, 0},
};

std::string counter_file(const std::string& name) {
  return name.rfind("class/", 0) == 0 ? name : kPowercap + name + "/energy_uj";
}

uint64_t read_uj(const FakeSysfs& t, const std::string& rel) {
  uint64_t v = 0;
  FILE* f = std::fopen(t.path(rel).c_str(), "r");
  if (f == nullptr) return 0;
  if (std::fscanf(f, "%lu", &v) != 1) v = 0;
  std::fclose(f);
  return v;
}

TEST(EnergyCounters, LayoutsCountEachJouleOnce) {
  for (const Layout& l : kLayouts) {
    SCOPED_TRACE(l.what);
    FakeSysfs tree;
    l.build(tree);
    EnergyCounters c(tree.root());
    EXPECT_STREQ(c.source(), l.source);
    if (std::string(l.source) == "none") {
      EXPECT_FALSE(c.available());
      EXPECT_NE(c.zones().find(l.zones), std::string::npos) << c.zones();
      uint64_t total = 7;
      EXPECT_FALSE(c.read(&total));
      EXPECT_EQ(total, 7u);
      continue;
    }
    EXPECT_EQ(c.zones(), l.zones);
    uint64_t first = 0, second = 0;
    ASSERT_TRUE(c.read(&first));
    for (const auto& [name, uj] : l.advance)
      tree.write_uj(counter_file(name), read_uj(tree, counter_file(name)) + uj);
    ASSERT_TRUE(c.read(&second));
    EXPECT_EQ(second - first, l.growth_uj * 1000) << "nJ";
  }
}

TEST(EnergyCounters, GrowthAcrossAWrap) {
  struct Case {
    uint64_t last, now, range, growth;
  } const cases[] = {
      {100, 900, 1000, 800},  // no wrap
      {900, 100, 1000, 200},  // one wrap: up to the range, then from 0
      {1000, 0, 1000, 0},     // a wrap at the top of the range: nothing more
      {600, 100, 1000, 500},  // one wrap of half the range: the most a wrap is taken for
      {900, 900, 1000, 0},    // nothing, or a whole range: the first is taken
      // A step back that no single wrap explains is a reset: nothing for the interval.
      {500, 100, 1000, 0},                             // a "wrap" of more than half the range
      {301'000'000, 300'000'000, 262'143'328'850, 0},  // RAPL stepping back 1 J
      {5000, 100, 1000, 0},                            // the last reading lies outside the range
      {900, 100, 0, 0},                                // no range known
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.last << " -> " << c.now << " in " << c.range);
    EXPECT_EQ(counter_growth(c.last, c.now, c.range), c.growth);
  }
}

TEST(EnergyCounters, AWrapBetweenReadingsKeepsTheIntervalWhole) {
  FakeSysfs tree;
  tree.rapl_zone("intel-rapl:0", "package-0", 990'000, 1'000'000);
  tree.rapl_zone("intel-rapl:0:0", "dram", 10, 1'000'000);
  EnergyCounters c(tree.root());
  uint64_t before = 0, after = 0;
  ASSERT_TRUE(c.read(&before));
  tree.write_uj(tree.rapl_energy("intel-rapl:0"), 40'000);  // 990,000 -> 1,000,000 -> 40,000
  tree.write_uj(tree.rapl_energy("intel-rapl:0:0"), 30);
  ASSERT_TRUE(c.read(&after));
  EXPECT_EQ(after - before, (10'000 + 40'000 + 20) * 1000ull);
}

// A package counter stepping back 1 J is no wrap of its 262 kJ range: the
// interval adds nothing, and counting goes on from the new value.
TEST(EnergyCounters, AStepBackIsAResetThatAddsNothing) {
  FakeSysfs tree;
  tree.rapl_zone("intel-rapl:0", "package-0", 301'000'000, 262'143'328'850);
  EnergyCounters c(tree.root());
  uint64_t first = 0, second = 0, third = 0;
  ASSERT_TRUE(c.read(&first));
  tree.write_uj(tree.rapl_energy("intel-rapl:0"), 300'000'000);
  ASSERT_TRUE(c.read(&second));
  EXPECT_EQ(second, first);
  tree.write_uj(tree.rapl_energy("intel-rapl:0"), 310'000'000);
  ASSERT_TRUE(c.read(&third));
  EXPECT_EQ(third - second, 10'000'000'000ull) << "10 J on from the reset";
}

TEST(EnergyCounters, AZoneThatStopsAnsweringMovesNothingUntilItAnswersAgain) {
  FakeSysfs tree;
  tree.rapl_zone("intel-rapl:0", "package-0", 100);
  EnergyCounters c(tree.root());
  uint64_t total = 0;
  ASSERT_TRUE(c.read(&total));
  tree.write(tree.rapl_energy("intel-rapl:0"), "");  // a read that finds nothing
  EXPECT_FALSE(c.read(&total));
  tree.write_uj(tree.rapl_energy("intel-rapl:0"), 350);
  ASSERT_TRUE(c.read(&total));
  EXPECT_EQ(total, 250'000u);
}

// The kernel has kept energy_uj for root since 5.10; a caller without the
// right gets no source, and no crash.
TEST(EnergyCounters, ACounterOnlyRootMayReadIsNoSource) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give the tree away and drop to nobody";
  FakeSysfs tree;
  tree.rapl_zone("intel-rapl:0", "package-0", 100);
  chmod(tree.root().c_str(), 0755);
  chmod(tree.path(tree.rapl_energy("intel-rapl:0")).c_str(), 0400);
  pid_t child = fork();
  if (child == 0) {
    if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) _exit(2);
    EnergyCounters c(tree.root());
    uint64_t total = 0;
    const bool denied = !c.available() && std::string(c.source()) == "none" &&
                        c.zones().find("Permission denied") != std::string::npos && !c.read(&total);
    _exit(denied ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(EnergyCounters, ParsesOnlyPlainMicrojoules) {
  struct Case {
    const char* text;
    bool ok;
    uint64_t value;
  } const cases[] = {
      {"123\n", true, 123},
      {"0", true, 0},
      {"18446744073709551615\n", true, UINT64_MAX},
      {"18446744073709551616\n", false, 0},
      {"", false, 0},
      {"\n", false, 0},
      {"-1\n", false, 0},
      {" 12\n", false, 0},
      {"12 \n", false, 0},
      {"12\n\n", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    uint64_t v = 7;
    EXPECT_EQ(parse_energy_uj(c.text, &v), c.ok);
    if (c.ok) {
      EXPECT_EQ(v, c.value);
    }
  }
}

}  // namespace
}  // namespace tavo::host::linux_backend
