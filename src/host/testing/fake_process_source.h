// A deterministic, scriptable process source for tests: the processes, their
// counters and their ends are the test's.
//
//   FakeProcessSource source;
//   int32_t pid = source.start("/usr/bin/cat");     // listed from now on
//   source.counters(pid)->user_ns += 5'000'000;     // it ran
//   source.exit(pid);                               // a zombie: no path, its command kept
//   source.reap(pid);                               // gone
//   source.start_on(pid, "/usr/bin/dd");            // the pid's next holder
//
// It keeps every source's contract (process_source.h), as the conformance
// suite (tests/process_source_conformance_test.cc) checks: listings in pid
// order; a thread that leads no process, a reaped process and pid 0 or less
// are not read; names fit or fail; the clock moves on each reading of it.
//
// Thread safety: the ProcessSource methods may be called from any thread at
// once. The test's own methods, and what they return, are for the test's
// thread.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "host/process_source.h"

namespace tavo::host::fake {

class FakeProcessSource : public ProcessSource {
 public:
  static constexpr int32_t kFirstPid = 1000;

  // A new live process on the next free pid (or on `pid`, which must be free
  // or reaped): its pid. Its command is the path's last part, 15 bytes at
  // most, as the kernel keeps it.
  int32_t start(const std::string& path);
  int32_t start_on(int32_t pid, const std::string& path);
  // A thread of `leader` that leads nothing: its id.
  int32_t add_thread(int32_t leader);
  // The counters of the live or exited process on `pid`, for the test to
  // move; null when there is none.
  ProcessCounters* counters(int32_t pid);
  // Its counters summed into the kernel's totals; never listed.
  ProcessCounters& kernel() { return kernel_; }
  // Ends the process: a zombie, still listed and read, with no path.
  void exit(int32_t pid);
  // Reaps it: gone, its pid free for start_on.
  void reap(int32_t pid);

  kern_return_t list(uint32_t groups, bool with_kernel, ProcessListing* out) override;
  kern_return_t read(int32_t pid, const ProcessInstance* expect, uint32_t groups,
                     ProcessInstance* found, ProcessCounters* out) override;
  int executable_path(const ProcessInstance& p, char* buf, uint32_t size) override;
  int command_name(const ProcessInstance& p, char* buf, uint32_t size) override;
  kern_return_t kernel_totals(uint32_t groups, ProcessCounters* out) override;
  uint64_t clock_ns() override;
  uint32_t effective_uid() override { return 0; }
  NetStats* netstats() override { return nullptr; }

 private:
  struct Process {
    ProcessInstance id;
    std::string path;
    std::string command;
    ProcessCounters counters;
    bool exited = false;
  };
  // The process `p` names, or null; under mu_.
  const Process* find(const ProcessInstance& p) const;
  static int copy(const std::string& text, char* buf, uint32_t size);

  std::mutex mu_;
  std::map<int32_t, Process> processes_;  // in pid order
  std::map<int32_t, int32_t> threads_;    // thread id -> leader
  ProcessCounters kernel_;
  int32_t next_pid_ = kFirstPid;
  uint64_t next_start_ = 1;
  uint64_t clock_ = 1'000'000'000;
};

}  // namespace tavo::host::fake
