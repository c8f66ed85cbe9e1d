// What the sampler has already said about a process that goes on failing the
// same way, so that a process that stays unreadable (a zombie's path, a
// protected process) is said once, not in every pass.
//
// A pid is remembered while every pass reports it again; a pass without a
// report forgets it, so a pid reused by another process, or one that was
// readable meanwhile, is said again. Allocates only when a process is
// reported; bounded.
#pragma once

#include <cstdint>
#include <mutex>
#include <unordered_map>

namespace tavo::sampling {

enum class Report : uint32_t {
  kPath = 1u << 0,            // no executable path
  kNamedByCommand = 1u << 1,  // no path, named by its command name instead
  kTaskForPid = 1u << 2,
  kTaskInfo = 1u << 3,
  kRusage = 1u << 4,
};

class ReportedOnce {
 public:
  // Starts a pass; its number.
  uint64_t begin_pass();
  // True when `what` of `pid` is to be said now: not said already in this or
  // the last pass that reported the pid.
  bool first(int32_t pid, Report what);
  // Forgets the pids that pass `pass` did not report.
  void end_pass(uint64_t pass);

 private:
  struct Entry {
    uint32_t said = 0;
    uint64_t pass = 0;
  };
  static constexpr size_t kMaxEntries = 1u << 16;

  std::mutex mu_;
  uint64_t pass_ = 1;
  std::unordered_map<int32_t, Entry> by_pid_;
};

}  // namespace tavo::sampling
