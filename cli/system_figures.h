// The machine-wide figures of the live screen's header, as top shows them:
// uptime and load (/proc/uptime, /proc/loadavg), CPU states (/proc/stat),
// memory and swap (/proc/meminfo). The parsers take the files' text.
#ifndef TAVO_CLI_SYSTEM_FIGURES_H
#define TAVO_CLI_SYSTEM_FIGURES_H

#include <cstdint>
#include <string_view>

namespace tavo::cli {

// The first line of /proc/stat, in USER_HZ ticks.
struct CpuTicks {
  uint64_t user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0, steal = 0;
};

// Shares of the time between two CpuTicks, percent (they add up to 100).
struct CpuShares {
  double user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0, steal = 0;
  bool known = false;
};

struct MemoryFigures {  // kB, as /proc/meminfo gives them
  uint64_t total = 0, free = 0, available = 0, buffers = 0, cached = 0, reclaimable = 0;
  uint64_t swap_total = 0, swap_free = 0;
  bool known = false;
};

struct SystemFigures {
  double uptime_s = 0;
  double load[3] = {0, 0, 0};
  uint64_t tasks = 0;    // every thread of the machine (loadavg's 4th field)
  uint64_t running = 0;  // runnable now
  bool load_known = false;
  CpuTicks ticks;
  bool ticks_known = false;
  MemoryFigures memory;
};

bool parse_uptime(std::string_view text, double* seconds);
// "0.50 0.40 0.30 2/1038 12345"
bool parse_loadavg(std::string_view text, SystemFigures* out);
// The "cpu " line among the lines of /proc/stat.
bool parse_stat_cpu(std::string_view text, CpuTicks* out);
bool parse_meminfo(std::string_view text, MemoryFigures* out);

CpuShares cpu_shares(const CpuTicks& before, const CpuTicks& now);

// Reads the four files under `proc_root`; what cannot be read stays unknown.
SystemFigures read_system_figures(const char* proc_root = "/proc");

}  // namespace tavo::cli

#endif
