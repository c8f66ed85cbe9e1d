#include "system_figures.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "task_stat.h"

namespace tavo::cli {
namespace {

// strtod and strtoull need a terminated string: each number is copied.
bool take_number(std::string_view& s, double* v) {
  while (!s.empty() && (s[0] == ' ' || s[0] == '\t')) s.remove_prefix(1);
  char buf[32];
  size_t n = 0;
  while (n < s.size() && n < sizeof buf - 1 && ((s[n] >= '0' && s[n] <= '9') || s[n] == '.')) ++n;
  if (n == 0) return false;
  std::memcpy(buf, s.data(), n);
  buf[n] = '\0';
  *v = std::strtod(buf, nullptr);
  s.remove_prefix(n);
  return true;
}

bool take_count(std::string_view& s, uint64_t* v) {
  double d = 0;
  if (!take_number(s, &d)) return false;
  *v = static_cast<uint64_t>(d);
  return true;
}

std::string_view read_file(const char* root, const char* name, char* buf, size_t size) {
  char path[256];
  std::snprintf(path, sizeof path, "%s/%s", root, name);
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  size_t len = 0;
  while (len < size - 1) {
    ssize_t n = read(fd, buf + len, size - 1 - len);
    if (n <= 0) break;
    len += static_cast<size_t>(n);
  }
  close(fd);
  buf[len] = '\0';
  return {buf, len};
}

}  // namespace

bool parse_uptime(std::string_view text, double* seconds) { return take_number(text, seconds); }

bool parse_loadavg(std::string_view text, SystemFigures* out) {
  SystemFigures f = *out;
  for (double& l : f.load) {
    if (!take_number(text, &l)) return false;
  }
  if (!take_count(text, &f.running) || text.empty() || text[0] != '/') return false;
  text.remove_prefix(1);
  if (!take_count(text, &f.tasks)) return false;
  f.load_known = true;
  *out = f;
  return true;
}

bool parse_stat_cpu(std::string_view text, CpuTicks* out) {
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.substr(0, 4) == "cpu ") {
      line.remove_prefix(4);
      CpuTicks t;
      uint64_t* fields[] = {&t.user,   &t.nice, &t.system,  &t.idle,
                            &t.iowait, &t.irq,  &t.softirq, &t.steal};
      for (size_t i = 0; i < 8; ++i) {
        // Old kernels stop after iowait or irq: the rest stays 0.
        if (!take_count(line, fields[i])) {
          if (i < 4) return false;
          break;
        }
      }
      *out = t;
      return true;
    }
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return false;
}

bool parse_meminfo(std::string_view text, MemoryFigures* out) {
  MemoryFigures m;
  if (!find_counter(text, "MemTotal", &m.total) || !find_counter(text, "MemFree", &m.free))
    return false;
  if (!find_counter(text, "MemAvailable", &m.available)) m.available = m.free;
  find_counter(text, "Buffers", &m.buffers);
  find_counter(text, "Cached", &m.cached);
  find_counter(text, "SReclaimable", &m.reclaimable);
  find_counter(text, "SwapTotal", &m.swap_total);
  find_counter(text, "SwapFree", &m.swap_free);
  m.known = true;
  *out = m;
  return true;
}

CpuShares cpu_shares(const CpuTicks& before, const CpuTicks& now) {
  CpuShares s;
  auto d = [](uint64_t a, uint64_t b) { return b > a ? static_cast<double>(b - a) : 0.0; };
  double parts[8] = {d(before.user, now.user),       d(before.nice, now.nice),
                     d(before.system, now.system),   d(before.idle, now.idle),
                     d(before.iowait, now.iowait),   d(before.irq, now.irq),
                     d(before.softirq, now.softirq), d(before.steal, now.steal)};
  double total = 0;
  for (double p : parts) total += p;
  if (total <= 0) return s;
  double* out[8] = {&s.user, &s.nice, &s.system, &s.idle, &s.iowait, &s.irq, &s.softirq, &s.steal};
  for (size_t i = 0; i < 8; ++i) *out[i] = 100.0 * parts[i] / total;
  s.known = true;
  return s;
}

SystemFigures read_system_figures(const char* proc_root) {
  SystemFigures f;
  char buf[8192];
  parse_uptime(read_file(proc_root, "uptime", buf, sizeof buf), &f.uptime_s);
  parse_loadavg(read_file(proc_root, "loadavg", buf, sizeof buf), &f);
  f.ticks_known = parse_stat_cpu(read_file(proc_root, "stat", buf, sizeof buf), &f.ticks);
  parse_meminfo(read_file(proc_root, "meminfo", buf, sizeof buf), &f.memory);
  return f;
}

}  // namespace tavo::cli
