#include "host/linux/process/cputime_split.h"

namespace tavo::host::linux_backend {

void split_cputime(const CputimeRaw& raw, uint64_t* user_ns, uint64_t* system_ns) {
  const uint64_t rtime = raw.runtime_ns;
  if (raw.prev_stime_ns + raw.prev_utime_ns >= rtime) {
    *user_ns = raw.prev_utime_ns;
    *system_ns = raw.prev_stime_ns;
    return;
  }
  uint64_t stime;
  if (raw.stime_ns == 0) {
    stime = 0;
  } else if (raw.utime_ns == 0) {
    stime = rtime;
  } else {
    // Exact in 128 bits, as the kernel's mul_u64_u64_div_u64 is on x86.
    const unsigned __int128 wide = static_cast<unsigned __int128>(raw.stime_ns) * rtime;
    const unsigned __int128 split = wide / (static_cast<unsigned __int128>(raw.stime_ns) + raw.utime_ns);
    stime = split > rtime ? rtime : static_cast<uint64_t>(split);
  }
  // Neither half goes below what was reported before.
  if (stime < raw.prev_stime_ns) stime = raw.prev_stime_ns;
  uint64_t utime = rtime - stime;
  if (utime < raw.prev_utime_ns) {
    utime = raw.prev_utime_ns;
    stime = rtime - utime;
  }
  *user_ns = utime;
  *system_ns = stime;
}

}  // namespace tavo::host::linux_backend
