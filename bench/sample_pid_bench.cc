// One process, every group but network: tavo_sample_pid against a plain C
// read of the same kernel sources (exe, stat, io and one taskstats reply) in
// the same run.
#include <cinttypes>
#include <cstdio>

#include "bench_support.h"
#include "tavosample.h"

namespace {

// Times two ways of sampling the benchmark's own process and prints their cost per call, their
// ratio and the library's heap allocations. An initial library call must succeed before anything
// is timed. Untimed calls of both paths follow, then each round runs a block of library calls and
// an equal block of plain reads, adding to separate time totals.
constexpr uint64_t kGroups = TAVO_SAMPLE_ALL & ~TAVO_SAMPLE_NETWORK;

// Returns a byte count only so that the caller has a result to consume; a source that fails to
// read does not stop the others. The readlink result is not NUL-terminated, so only its length is
// used.
size_t plain_read(int pid, bench::PlainTaskstats& ts) {
  char path[64];
  char buf[4096];
  size_t total = 0;
  snprintf(path, sizeof path, "/proc/%d/exe", pid);
  ssize_t n = readlink(path, buf, sizeof buf);
  if (n > 0) total += static_cast<size_t>(n);
  snprintf(path, sizeof path, "/proc/%d/stat", pid);
  total += bench::read_file_at(path, buf, sizeof buf);
  snprintf(path, sizeof path, "/proc/%d/io", pid);
  total += bench::read_file_at(path, buf, sizeof buf);
  taskstats stats;
  // Adds at most 1, just enough to make the total depend on the reply.
  if (ts.query(static_cast<uint32_t>(pid), &stats)) total += stats.nvcsw & 1;
  return total;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? atoi(argv[1]) : 20;
  const int per_round = 1000;
  bench::IdlePopulation child(1);
  bench::PlainTaskstats ts;
  if (!ts.ok()) fprintf(stderr, "note: taskstats unavailable (not root?): the floor omits it\n");
  pid_t pid = getpid();
  tavo_task_sample rec;
  if (tavo_sample_pid(pid, &rec, 0, kGroups) != 0) {
    fprintf(stderr, "tavo_sample_pid failed\n");
    return 1;
  }
  // Warm both paths, then interleave rounds so that drift hits both alike.
  for (int i = 0; i < 200; ++i) {
    tavo_sample_pid(pid, &rec, 0, kGroups);
    plain_read(pid, ts);
  }
  double lib_ns = 0, plain_ns = 0;
  uint64_t allocs = 0;
  size_t sink = 0;
  for (int r = 0; r < rounds; ++r) {
    uint64_t a0 = bench::g_allocations.load();
    double t0 = bench::now_ns();
    for (int i = 0; i < per_round; ++i) sink += static_cast<size_t>(tavo_sample_pid(pid, &rec, 0, kGroups));
    double t1 = bench::now_ns();
    // Read before the plain loop starts, so allocations made there are not charged to the library.
    allocs += bench::g_allocations.load() - a0;
    for (int i = 0; i < per_round; ++i) sink += plain_read(pid, ts);
    double t2 = bench::now_ns();
    lib_ns += t1 - t0;
    plain_ns += t2 - t1;
  }
  // With the default 20 rounds this is 20,000 calls; a total of 400,000,000 ns would print as
  // 20.00 us/call.
  double calls = static_cast<double>(rounds) * per_round;
  printf("tavo_sample_pid, every group but network: %.2f us/call\n", lib_ns / calls / 1e3);
  printf("plain read of exe, stat, io + taskstats:   %.2f us/call\n", plain_ns / calls / 1e3);
  printf("ratio library/plain: %.2f\n", lib_ns / plain_ns);
  printf("heap allocations per call: %.3f (%" PRIu64 " in %.0f calls)\n", allocs / calls, allocs,
         calls);
  // Tying the exit status to the sum keeps the accumulated results in use.
  return sink == 42 ? 2 : 0;
}
