// The Linux backend of the host seam: the emulated host over the Linux
// process source.
#pragma once

#include "host/emulated/emulated_host.h"
#include "host/linux/proc_source.h"

namespace tavo::host::linux_backend {

namespace detail {
// Built before the host that reads through it.
struct SourceHolder {
  explicit SourceHolder(const char* proc_root) : source(proc_root) {}
  LinuxProcSource source;
};
}  // namespace detail

class LinuxHost : private detail::SourceHolder, public emulated::EmulatedHost {
 public:
  // `proc_root` is the procfs to read ("/proc"), or a fixture tree laid out
  // like one.
  explicit LinuxHost(const char* proc_root = "/proc")
      : SourceHolder(proc_root), EmulatedHost(&source) {}

  // False once the wakeup and run-queue counters had to come from the main
  // thread's /proc files because taskstats refused the caller (no
  // CAP_NET_ADMIN): those counters then leave out the other threads.
  bool whole_process_counters() const { return source.whole_process_counters(); }
  LinuxProcSource& process_source() { return source; }
};

}  // namespace tavo::host::linux_backend
