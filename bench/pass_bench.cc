// The whole-system pass over a population of idle processes, beside, in the
// same run, a naive plain-C pass over the same processes and `ps`.
#include <dirent.h>
#include <sys/resource.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <vector>

#include "bench_support.h"
#include "tavosample.h"

namespace {

constexpr uint64_t kGroups = TAVO_SAMPLE_ALL & ~TAVO_SAMPLE_NETWORK;

double time_ps() {
  double t0 = bench::now_ns();
  int rc = system("ps -eo pid,comm,time,maj_flt >/dev/null");
  double t1 = bench::now_ns();
  return rc == 0 ? t1 - t0 : -1;
}

}  // namespace

int main(int argc, char** argv) {
  const auto [population, passes] = bench::pass_args(argc, argv);
  bench::IdlePopulation idle(population);
  printf("population: %zu idle processes started\n", idle.size());

  tavo_samples* set = tavo_samples_init(kGroups);
  if (set == nullptr) return 1;
  tavo_samples_sample(set);  // first pass: sizes the array and warms caches

  std::vector<double> lib, naive, ps;
  std::vector<uint64_t> allocs;
  int32_t records = 0;
  size_t listed = 0;
  for (int i = 0; i < passes; ++i) {
    uint64_t a0 = bench::g_allocations.load();
    double t0 = bench::now_ns();
    records = tavo_samples_sample(set);
    double t1 = bench::now_ns();
    allocs.push_back(bench::g_allocations.load() - a0);
    bench::naive_pass(&listed);
    double t2 = bench::now_ns();
    lib.push_back(t1 - t0);
    naive.push_back(t2 - t1);
    if (i < 5) ps.push_back(time_ps());
  }
  using bench::median;
  double lib_pp = median(lib) / records;
  double naive_pp = median(naive) / static_cast<double>(listed);
  double ps_pp = median(ps) / static_cast<double>(listed);
  printf("records per pass: %d (naive pass read %zu processes)\n", records, listed);
  printf("tavo_samples_sample: %.2f ms/pass, %.2f us/process\n", median(lib) / 1e6, lib_pp / 1e3);
  printf("naive plain-C pass:  %.2f ms/pass, %.2f us/process\n", median(naive) / 1e6,
         naive_pp / 1e3);
  printf("ps -eo pid,comm,time,maj_flt: %.2f ms, %.2f us/process\n", median(ps) / 1e6, ps_pp / 1e3);
  printf("ratio pass/naive: %.2f   ps/pass: %.2f\n", lib_pp / naive_pp, ps_pp / lib_pp);
  std::sort(allocs.begin(), allocs.end());
  printf("heap allocations per pass (steady state): min %" PRIu64 ", median %" PRIu64
         ", max %" PRIu64 "\n",
         allocs.front(), allocs[allocs.size() / 2], allocs.back());
  tavo_samples_destroy(set);
  return 0;
}
