// Executable paths kept per process instance, trusted only while the kernel's
// exec notices say nothing has changed.
//
// A path changes with an exec (announced by the process-events connector) or
// with a rename of the running file (announced by nothing): a kept path is
// read again after every exec notice, after lost notices, and every
// kRecheckUses uses, so a rename shows within that many samples. Where no
// notices can be had (the caller lacks CAP_NET_ADMIN), nothing is trusted and
// every read reads the link.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "host/linux/process/exec_events.h"
#include "host/process_source.h"

namespace tavo::host::linux_backend {

class NameCache {
 public:
  static constexpr uint32_t kRecheckUses = 32;

  // Takes in the exec notices since the last call.
  void refresh(ExecEvents& events);
  // True when a kept path of `p` may stand for a fresh read; counts a use and
  // marks it seen by `pass`.
  bool trusted(const ProcessInstance& p, uint64_t pass);
  // Keeps `path` (may be empty: none could be read) and the command name for
  // `p`, as read while `pass` ran.
  void put(const ProcessInstance& p, const char* path, size_t len, uint64_t pass,
           std::string_view command = {});
  // The kept path of `p` into buf: length above 0, or -1 when none is kept
  // or it does not fit.
  int copy(const ProcessInstance& p, char* buf, uint32_t size) const;
  // The kept command name of `p`, as copy gives the path.
  int copy_command(const ProcessInstance& p, char* buf, uint32_t size) const;
  // Forgets paths of processes that `pass` did not see.
  void sweep(uint64_t pass);

 private:
  struct Entry {
    ProcessInstance instance;
    std::string path;
    char command[64] = {};  // fixed: no allocation for what every entry has
    uint32_t command_len = 0;
    uint32_t uses = 0;
    uint64_t pass = 0;
  };
  static void on_exec(void* self, int32_t tgid);

  mutable std::mutex mu_;
  std::unordered_map<int32_t, Entry> by_pid_;
  bool notices_ = false;
};

}  // namespace tavo::host::linux_backend
