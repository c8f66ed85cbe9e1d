// History files: bytes per process-sample, the cost of writing a pass beside
// the pass itself, and the CPU of replaying an hour.
//
//   history_bench [passes]
//
// Populations: 2,000 idle processes at 1 s (counters still, ages growing by
// the interval), 2,000 of which 200 busy (CPU time at ns resolution, wakeups,
// run-queue wait, energy, some disk and network), 200 all busy, and this
// machine's own processes through the library (root). atop is not installed
// here: its 20-30 bytes per process-sample (Debian atop 2.8.1, compressed
// 968-byte task records) stand beside ours.
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "history/history_reader.h"
#include "history/history_writer.h"
#include "tavosample.h"

using namespace tavo::cli::history;

namespace {

constexpr uint64_t kS = 1000000000ull;

double cpu_s() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

uint64_t mono_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * kS + static_cast<uint64_t>(ts.tv_nsec);
}

class Commands final : public Describer {
 public:
  InstanceInfo describe(const tavo_task_sample& r) override {
    InstanceInfo i;
    i.uid = static_cast<uint32_t>(r.pid % 7) * 1000;
    i.uid_known = true;
    user_ = "user" + std::to_string(i.uid);
    cmd_ = std::string("/usr/lib/some/daemon --config /etc/daemon/") + std::to_string(r.pid) +
           ".conf --foreground";
    i.user = user_;
    i.command = cmd_;
    return i;
  }

 private:
  std::string user_, cmd_;
};

struct Population {
  std::vector<tavo_task_sample> recs;
  size_t busy;
  std::mt19937_64 rng{42};

  Population(size_t n, size_t busy_n) : recs(n), busy(busy_n) {
    for (size_t i = 0; i < n; ++i) {
      tavo_task_sample& r = recs[i];
      std::memset(&r, 0, sizeof r);
      r.pid = static_cast<int32_t>(i * 3 + 1);
      std::snprintf(r.name, sizeof r.name, i % 3 == 0 ? "kworker-%zu" : "daemon%zu", i % 50);
      r.power.total_user = rng() % (100 * kS);
      r.power.total_system = rng() % (50 * kS);
      r.cpu_time_qos[0] = r.power.total_user + r.power.total_system;
      r.task_ptime = r.cpu_time_qos[0];
      r.power.task_interrupt_wakeups = rng() % 1000000;
      r.age = 3600 * kS + rng() % (1000 * kS);
      r.network.pid = r.pid;
    }
  }
  // One second later.
  void step() {
    for (size_t i = 0; i < recs.size(); ++i) {
      tavo_task_sample& r = recs[i];
      r.age += kS;
      // Busy ones spread over the population, as on a real machine.
      if (busy == 0 || i % (recs.size() / busy) != 0) continue;
      const uint64_t u = rng() % (600 * 1000000ull), s = rng() % (200 * 1000000ull);
      r.power.total_user += u;
      r.power.total_system += s;
      r.cpu_time_qos[0] += u + s;
      r.task_ptime += u + s;
      r.power.task_interrupt_wakeups += rng() % 2000;
      r.wait_state.total_wait_state_time += rng() % (30 * 1000000ull);
      r.task_energy += (u + s) * 3 + rng() % 1000;
      if (rng() % 4 == 0) r.diskio_byteswritten += 4096 * (rng() % 64);
      if (rng() % 4 == 0) r.network.tx_bytes += rng() % 100000;
    }
  }
};

struct SizeResult {
  double bytes_per_sample;
  double append_us;  // per pass, chunk compression included
};

// The columns tavostat records beside each record, as -w writes them: no
// marks, and the traffic totals (here a process's one socket's).
void tool_rows(std::span<const tavo_task_sample> recs, std::vector<uint64_t>& out) {
  out.resize(recs.size() * tool_extension_columns().size());
  for (size_t i = 0; i < recs.size(); ++i)
    default_tool_extension(recs[i], &out[i * tool_extension_columns().size()]);
}

const Sources kSources{"rapl", "intel-rapl:0 package-0, intel-rapl:0:0 core", "bpf-task-iterator",
                       "bpf+sock_diag"};

// `tool`: with the columns and sources tavostat records; without, the
// records alone.
SizeResult record_population(const char* path, Population& pop, int passes, bool tool = true) {
  unlink(path);
  unlink(index_path(path).c_str());
  HistoryWriter w;
  WriterOptions o;
  o.interval_ms = 1000;
  o.sync = false;
  if (tool) o.extension_ids.assign(tool_extension_columns().begin(), tool_extension_columns().end());
  std::vector<uint64_t> ext;
  std::string error;
  if (!w.open(path, o, &error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    std::exit(1);
  }
  Commands d;
  uint64_t spent = 0;
  for (int p = 0; p < passes; ++p) {
    pop.step();
    PassInput in;
    in.begin_ns = 100000 * kS + static_cast<uint64_t>(p) * kS;
    in.end_ns = in.begin_ns + 20000000;
    in.unix_ns = 1700000000ull * kS + static_cast<uint64_t>(p) * kS;
    in.reads_at_start = true;
    in.groups = TAVO_SAMPLE_ALL;
    in.tasks = pop.recs;
    const uint64_t t0 = mono_ns();
    if (tool) {
      tool_rows(in.tasks, ext);
      in.extension = ext;
      in.sources = &kSources;
    }
    if (!w.append(in, d, &error)) std::exit(1);
    spent += mono_ns() - t0;
  }
  const uint64_t t0 = mono_ns();
  w.close(&error);
  spent += mono_ns() - t0;
  struct stat st {};
  stat(path, &st);
  return {static_cast<double>(st.st_size) /
              (static_cast<double>(passes) * static_cast<double>(pop.recs.size())),
          static_cast<double>(spent) / 1e3 / passes};
}

double replay_cpu(const char* path, uint64_t* samples) {
  const double c0 = cpu_s();
  HistoryReader r;
  std::string error;
  if (!r.open(path, &error, warn_to_stderr,
              {tool_extension_columns().begin(), tool_extension_columns().end()}))
    std::exit(1);
  RecordedPass p;
  *samples = 0;
  uint64_t check = 0;
  while (r.next(p)) {
    *samples += p.tasks.size();
    check += p.tasks.empty() ? 0 : p.tasks.back().power.total_user;
  }
  if (check == 1) std::puts("");
  return cpu_s() - c0;
}

}  // namespace

int main(int argc, char** argv) {
  const int passes = argc > 1 ? std::atoi(argv[1]) : 600;
  char dir[] = "/tmp/tavo-history-bench-XXXXXX";
  if (mkdtemp(dir) == nullptr) return 1;
  const std::string base = dir;
  std::printf("history file size and write cost, %d passes at 1 s (atop, Debian 2.8.1: 20-30 B)\n",
              passes);
  std::printf("%-34s %12s %14s %14s %14s\n", "population", "B/proc-sample", "append us/pass",
              "records only", "append us");
  struct Case {
    const char* name;
    size_t n, busy;
  } cases[] = {
      {"2000 idle", 2000, 0}, {"2000, 200 of them busy", 2000, 200}, {"200 busy", 200, 200}};
  double idle_append_us = 0;
  for (const Case& c : cases) {
    Population pop(c.n, c.busy);
    Population bare_pop(c.n, c.busy);
    SizeResult r = record_population((base + "/pop").c_str(), pop, passes);
    SizeResult bare = record_population((base + "/bare").c_str(), bare_pop, passes, false);
    if (c.busy == 0) idle_append_us = r.append_us;
    std::printf("%-34s %12.2f %14.1f %14.2f %14.1f\n", c.name, r.bytes_per_sample, r.append_us,
                bare.bytes_per_sample, bare.append_us);
    if (c.n == 2000 && c.busy == 200) {
      std::printf("%-34s %12.0f MB\n", "  24 h of it at 1 s, before thinning",
                  r.bytes_per_sample * 2000 * 86400 / 1e6);
    }
  }

  // This machine, through the library: the pass against the write of it.
  if (geteuid() == 0) {
    // Processes of other users come and go by the hundred here.
    tavo_set_diagnostic_handler([](const char*, size_t, void*) {}, nullptr);
    tavo_samples* set = tavo_samples_init(TAVO_SAMPLE_ALL);
    if (set != nullptr) {
      const std::string path = base + "/real";
      HistoryWriter w;
      WriterOptions o;
      o.interval_ms = 100;
      o.sync = false;
      o.extension_ids.assign(tool_extension_columns().begin(), tool_extension_columns().end());
      std::string error;
      w.open(path, o, &error);
      std::vector<uint64_t> ext;
      Commands d;
      uint64_t pass_ns = 0, write_ns = 0, samples = 0;
      const int real_passes = 300;
      for (int i = 0; i < real_passes; ++i) {
        PassInput in;
        in.begin_ns = mono_ns();
        tavo_samples_sample(set);
        in.end_ns = mono_ns();
        pass_ns += in.end_ns - in.begin_ns;
        in.unix_ns = 1700000000ull * kS + static_cast<uint64_t>(i) * kS / 10;
        in.groups = TAVO_SAMPLE_ALL;
        in.tasks =
            std::span<const tavo_task_sample>(set->tasks, static_cast<size_t>(set->num_tasks));
        samples += in.tasks.size();
        const uint64_t t0 = mono_ns();
        // As -w: the traffic totals asked of the library, record by record.
        tool_rows(in.tasks, ext);
        for (size_t k = 0; k < in.tasks.size(); ++k) {
          network_usage n;
          if (in.tasks[k].pid > 0 && tavo_network_totals(in.tasks[k].pid, &n) == 0) {
            uint64_t* row = &ext[k * tool_extension_columns().size()];
            row[1] = n.rx_packets;
            row[2] = n.tx_packets;
            row[3] = n.rx_bytes;
            row[4] = n.tx_bytes;
          }
        }
        in.extension = ext;
        in.sources = &kSources;
        w.append(in, d, &error);
        write_ns += mono_ns() - t0;
        usleep(100000);
      }
      const uint64_t t0 = mono_ns();
      w.close(&error);
      write_ns += mono_ns() - t0;
      tavo_samples_destroy(set);
      struct stat st {};
      stat(path.c_str(), &st);
      const double per_proc_pass_us =
          static_cast<double>(pass_ns) / 1e3 / static_cast<double>(samples);
      std::printf("%-34s %12.2f %14.1f   (%s, %.0f processes, 0.1 s)\n", "this machine",
                  static_cast<double>(st.st_size) / static_cast<double>(samples),
                  static_cast<double>(write_ns) / 1e3 / real_passes, tavo_process_source(),
                  static_cast<double>(samples) / real_passes);
      std::printf("\nwrite cost against the pass it records\n");
      std::printf("  this machine: pass %.1f us, write %.1f us: %.1f %%\n",
                  static_cast<double>(pass_ns) / 1e3 / real_passes,
                  static_cast<double>(write_ns) / 1e3 / real_passes,
                  100.0 * static_cast<double>(write_ns) / static_cast<double>(pass_ns));
      std::printf(
          "  2000 idle: pass %.0f us (this machine's %.2f us a process), write %.0f us: %.1f %%\n",
          per_proc_pass_us * 2000, per_proc_pass_us, idle_append_us,
          100.0 * idle_append_us / (per_proc_pass_us * 2000));
    }
  }

  // Replay: one hour of 2000 processes, 200 busy, decoded in full.
  {
    Population pop(2000, 200);
    const std::string path = base + "/hour";
    record_population(path.c_str(), pop, 3600);
    uint64_t samples = 0;
    const double cpu = replay_cpu(path.c_str(), &samples);
    std::printf(
        "\nreplay of 1 h x 2000 processes (200 busy) at 1 s: %.2f s CPU for %llu samples (%.0f ns "
        "each)\n",
        cpu, static_cast<unsigned long long>(samples), cpu * 1e9 / static_cast<double>(samples));
  }
  std::system(("rm -rf '" + base + "'").c_str());
  return 0;
}
