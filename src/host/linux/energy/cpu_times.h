// The time of all CPUs together, from the first line of /proc/stat: what a
// process's CPU time is a share of.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tavo::host::linux_backend {

struct CpuTimes {
  uint64_t total_ns = 0;  // every CPU's time, busy and idle, since boot
  uint64_t idle_ns = 0;   // of which idle or waiting for I/O
};

// The aggregate "cpu " line of /proc/stat, times in ticks of `hz`. The sum
// leaves out guest and guest_nice, which the kernel already counts in user
// and nice; it keeps steal, so that the total is every CPU's share of the
// wall clock. Requires user to idle; the later fields read as 0 where an
// old kernel leaves them out. False on anything else.
bool parse_cpu_times(std::string_view text, uint64_t hz, CpuTimes* out);

// Reads /proc/stat through a descriptor kept open; false when it cannot be
// had or read.
class CpuTimesReader {
 public:
  explicit CpuTimesReader(uint64_t hz) : hz_(hz) {}
  ~CpuTimesReader();
  CpuTimesReader(const CpuTimesReader&) = delete;
  CpuTimesReader& operator=(const CpuTimesReader&) = delete;

  // `proc_root` is the procfs to read ("/proc"); false when it has no stat.
  bool open(const std::string& proc_root);
  bool available() const { return fd_ >= 0; }
  bool read(CpuTimes* out) const;

 private:
  int fd_ = -1;
  uint64_t hz_;
};

}  // namespace tavo::host::linux_backend
