// The whole-system pass with energy shares on and off, in the same run over
// the same processes: two Linux hosts, one reading a two-socket RAPL tree
// written to a temporary directory, one finding no counters. Prints the
// cost per pass of each, their ratio, and heap allocations per pass.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.h"
#include "host/call_scope.h"
#include "host/linux/linux_host.h"
#include "sampling/context.h"
#include "sampling/sample_set.h"

namespace {

using tavo::host::linux_backend::LinuxHost;
using tavo::host::linux_backend::MachineEnergyConfig;

constexpr uint64_t kGroups = TAVO_SAMPLE_ALL & ~TAVO_SAMPLE_NETWORK;

void put(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) std::exit(1);
  std::fputs(text.c_str(), f);
  std::fclose(f);
}

struct Host {
  Host(const std::string& sysfs) : host("/proc", config(sysfs)), ctx(host) {
    set = tavo::sampling::samples_init(ctx, kGroups);
  }
  ~Host() {
    if (set != nullptr) tavo::sampling::samples_destroy(set);
  }
  static MachineEnergyConfig config(const std::string& sysfs) {
    MachineEnergyConfig c = tavo::host::linux_backend::machine_energy_from_environment("/proc");
    c.sysfs_root = sysfs;
    c.model.reset();
    return c;
  }
  int32_t pass() {
    tavo::host::CallScope scope(host, kGroups);
    return tavo::sampling::samples_sample(ctx, set);
  }
  LinuxHost host;
  tavo::Context ctx;
  tavo_samples* set = nullptr;
};

}  // namespace

int main(int argc, char** argv) {
  const auto [population, passes] = bench::pass_args(argc, argv);
  char tmpl[] = "/tmp/tavo-energy-bench-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 1;
  const std::string root = tmpl;
  for (int p = 0; p < 2; ++p) {
    const std::string pkg = root + "/class/powercap/intel-rapl:" + std::to_string(p);
    for (const auto& [dir, name] :
         {std::pair<std::string, std::string>{pkg, "package-" + std::to_string(p)},
          {pkg + ":0", "core"},
          {pkg + ":1", "dram"}}) {
      put(dir + "/name", name + "\n");
      put(dir + "/energy_uj", "123456789\n");
      put(dir + "/max_energy_range_uj", "262143328850\n");
    }
  }
  bench::IdlePopulation idle(population);
  printf("population: %zu idle processes started\n", idle.size());

  Host on(root);
  Host off(root + "/none");
  tavo::host::EnergySourceInfo info;
  on.host.energy_source(&info);
  printf("energy on: %s (%s); off: ", info.source, info.zones);
  off.host.energy_source(&info);
  printf("%s\n", info.source);
  if (on.set == nullptr || off.set == nullptr) return 1;
  on.pass();  // the first passes size the arrays and warm the caches
  off.pass();

  std::vector<double> t_on, t_off;
  std::vector<uint64_t> allocs_on, allocs_off;
  int32_t records = 0;
  for (int i = 0; i < passes; ++i) {
    // Alternated, so that a change of load falls on both alike.
    uint64_t a0 = bench::g_allocations.load();
    double t0 = bench::now_ns();
    records = on.pass();
    double t1 = bench::now_ns();
    allocs_on.push_back(bench::g_allocations.load() - a0);
    a0 = bench::g_allocations.load();
    off.pass();
    double t2 = bench::now_ns();
    allocs_off.push_back(bench::g_allocations.load() - a0);
    t_on.push_back(t1 - t0);
    t_off.push_back(t2 - t1);
  }
  using bench::median;
  printf("records per pass: %d\n", records);
  printf("pass, energy on:  %.2f ms (%.2f us/process)\n", median(t_on) / 1e6,
         median(t_on) / records / 1e3);
  printf("pass, energy off: %.2f ms (%.2f us/process)\n", median(t_off) / 1e6,
         median(t_off) / records / 1e3);
  printf("ratio on/off: %.3f\n", median(t_on) / median(t_off));
  for (auto* a : {&allocs_on, &allocs_off}) {
    std::sort(a->begin(), a->end());
    printf("heap allocations per pass, energy %s: min %" PRIu64 ", median %" PRIu64 ", max %" PRIu64
           "\n",
           a == &allocs_on ? "on " : "off", a->front(), (*a)[a->size() / 2], a->back());
  }
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  return 0;
}
