#include "host/linux/energy/cpu_times.h"

#include <fcntl.h>
#include <unistd.h>

#include "host/linux/proc_io.h"
#include "host/linux/proc_parse.h"

namespace tavo::host::linux_backend {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t'; }

// A decimal field after blanks; false at the line's end or on overflow.
bool next_number(std::string_view line, size_t* at, uint64_t* out) {
  size_t i = *at;
  while (i < line.size() && is_space(line[i])) ++i;
  if (i == line.size() || line[i] < '0' || line[i] > '9') return false;
  uint64_t v = 0;
  for (; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
    const uint64_t d = static_cast<uint64_t>(line[i] - '0');
    if (v > (UINT64_MAX - d) / 10) return false;
    v = v * 10 + d;
  }
  if (i < line.size() && !is_space(line[i])) return false;
  *at = i;
  *out = v;
  return true;
}

}  // namespace

bool parse_cpu_times(std::string_view text, uint64_t hz, CpuTimes* out) {
  if (hz == 0 || text.substr(0, 4) != "cpu ") return false;
  const size_t end = text.find('\n');
  const std::string_view line = text.substr(0, end);
  if (end == std::string_view::npos) return false;  // a cut line may have lost digits
  // user nice system idle iowait irq softirq steal guest guest_nice
  uint64_t f[10] = {};
  size_t at = 3;
  size_t n = 0;
  while (n < 10 && next_number(line, &at, &f[n])) ++n;
  if (n < 4) return false;
  while (at < line.size() && is_space(line[at])) ++at;
  if (at != line.size() && n < 10) return false;  // something that is not a number
  uint64_t ticks = 0;
  for (size_t i = 0; i < 8; ++i) ticks = saturating_add(ticks, f[i]);
  out->total_ns = ticks_to_ns(ticks, hz);
  out->idle_ns = ticks_to_ns(saturating_add(f[3], f[4]), hz);
  return true;
}

bool CpuTimesReader::open(const std::string& proc_root) {
  if (fd_ < 0) fd_ = ::open((proc_root + "/stat").c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  return fd_ >= 0;
}

CpuTimesReader::~CpuTimesReader() {
  if (fd_ >= 0) ::close(fd_);
}

bool CpuTimesReader::read(CpuTimes* out) const {
  if (fd_ < 0) return false;
  // The aggregate line comes first; the rest of the file is not needed.
  char buf[512];
  const ssize_t n = pread(fd_, buf, sizeof buf, 0);
  if (n <= 0) return false;
  return parse_cpu_times(std::string_view(buf, static_cast<size_t>(n)), hz_, out);
}

}  // namespace tavo::host::linux_backend
