// A deterministic, scriptable host for tests.
//
//   FakeHost host;
//   FakeProcess& cat = host.add_process(42, "/usr/bin/cat");
//   cat.power.gpu_energy.task_gpu_utilisation = 5000;
//   cat.start_time = 100;
//   host.process(42)->power_result = kDenied;    // force one call's result
//   host.kill_on_first_query(43);                // dies between listing and sample
//   Context ctx(host);
//   sampling::sample_pid(ctx, 42, &record, 0, TAVO_SAMPLE_GPU);
//   EXPECT_EQ(host.log(), (std::vector<std::string>{"task_for_pid 42", "task_info 1001 26",
//                                                   "port_deallocate 1001"}));
//   EXPECT_EQ(host.live_handles(), 0u);
//   EXPECT_EQ(host.diagnostics(), "task_info failed 2 permission denied\n");
//
// Processes: add_process makes a live process; kill makes it gone. A handle
// names one process: after kill, or after add_process reuses the pid, its
// queries fail with kGone. Released or unknown handles give kInvalidArgument.
// Handles are numbered from 1001 in the order they are handed out, never
// reused.
//
// Processor sets: one by default, named 100 + i with privileged port 200 + i;
// the host port is 1. Set 0 lists every live process in the order they were
// added, unless set_task_list chose another list; other sets list nothing
// unless told. A listed pid that is not alive gets a handle that is stale from
// the start.
//
// The log holds one line per call, in order: the call's name and its main
// arguments ("task_for_pid 42", "task_info 1001 26", "port_deallocate 1001",
// "pid_for_task 1001", "proc_pidpath 42", "proc_pid_rusage 42", "geteuid",
// "host_self", "host_processor_sets 1", "host_processor_set_priv 1 100",
// "processor_set_tasks 200", "vm_deallocate 12" (bytes), "absolute_time").
// error_string, write_diagnostic, netstats, energy_source, call_begin, call_end and the
// dispatch calls are not logged: they ask the kernel nothing. A call is logged also when it fails.
//
// Answers on failure: task calls return the code; proc_pidpath returns -1 for
// a gone process and 0 for one without an executable or a path that does not
// fit; proc_pid_rusage returns -1.
//
// The clock starts at kClockStart and moves only when the test moves it.
// Queues run only when the test drains them; see fake_dispatch.h for the
// order, sync and waits.
//
// Thread safety: the Host methods may be called from any thread. The test's
// own methods, and references they return, are for the test's thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "host/host.h"
#include "host/testing/fake_dispatch.h"
#include "host/testing/fake_process.h"

namespace tavo::host::fake {

class FakeHost : public Host {
 public:
  static constexpr uint64_t kClockStart = 1'000'000'000'000;
  static constexpr port_t kHostPort = 1;
  static constexpr port_t kFirstHandle = 1001;
  static constexpr port_t processor_set_name(uint32_t set) { return 100 + set; }
  static constexpr port_t processor_set_priv(uint32_t set) { return 200 + set; }

  FakeHost();
  ~FakeHost() override;
  FakeHost(const FakeHost&) = delete;
  FakeHost& operator=(const FakeHost&) = delete;

  // --- Processes ------------------------------------------------------------
  // A new live process. A live process of the same pid is replaced: its
  // handles go stale, as after the pid's reuse. The reference is valid until
  // the process is killed or replaced.
  FakeProcess& add_process(int32_t pid, std::optional<std::string> path);
  FakeProcess& add_process(const FakeProcess& process);
  // The live process of `pid`, or null.
  FakeProcess* process(int32_t pid);
  // Makes the process gone; false if it was not alive.
  bool kill(int32_t pid);
  // Kills `pid` just before the first pid_for_task, task_info, proc_pidpath or
  // proc_pid_rusage about it answers.
  void kill_on_first_query(int32_t pid);
  // Called with each call's log line, before the call answers, on the calling
  // thread, with no lock held: the hook may kill or change processes.
  void set_call_hook(std::function<void(const std::string& call)> hook);

  // --- Host-wide answers ----------------------------------------------------
  void set_euid(uint32_t euid);                           // default 0
  void set_host_port(port_t port);                        // kNullPort: none
  void set_processor_set_count(uint32_t count);           // default 1
  void set_host_processor_sets_result(kern_return_t code);
  void set_processor_set_priv_result(uint32_t set, kern_return_t code);
  void set_processor_set_tasks_result(uint32_t set, kern_return_t code);
  // What processor_set_tasks lists for `set`, in this order.
  void set_task_list(uint32_t set, std::vector<int32_t> pids);
  // Installed framework, returned by netstats(); null by default.
  void set_netstats(NetStats* netstats);
  // What energy_source answers; "none" by default.
  void set_energy_source(const EnergySourceInfo& info);
  // An exit for exits_take to hand over (once exits_watch has been called), and
  // exits it reports as lost.
  void add_exit(const ExitedTask& exit);
  void add_lost_exits(uint64_t n);

  // --- The call log ---------------------------------------------------------
  std::vector<std::string> log() const;
  void clear_log();
  // How many logged calls have this name ("task_info").
  size_t calls(std::string_view name) const;

  // --- What is held -----------------------------------------------------------
  size_t live_handles() const;     // handed out and not yet released
  size_t live_task_lists() const;  // from processor_set_tasks, not yet vm_deallocated
  // port_deallocate of a handle that was unknown or already released.
  size_t ignored_deallocations() const;

  // --- Clock ----------------------------------------------------------------
  void set_time(uint64_t now);  // any value but 0
  void advance(uint64_t delta);
  uint64_t time() const;

  // --- Diagnostics ------------------------------------------------------------
  std::string diagnostics() const;  // every write, concatenated
  size_t diagnostic_writes() const;
  void clear_diagnostics();

  // --- Dispatch -------------------------------------------------------------
  size_t drain();  // runs queued closures until none can run; returns how many ran
  bool run_next();
  size_t pending_closures() const;
  std::vector<std::string> queue_labels() const;
  std::vector<long> semaphore_values() const;  // initial counts, in creation order
  FakeDispatcher& dispatcher() { return *dispatcher_; }

  // See FailureHandler in fake_dispatch.h; also used for memory freed twice.
  void set_failure_handler(FailureHandler handler);

  // --- Host -------------------------------------------------------------------
  TAVO_HOST_OPS(TAVO_HOST_OP_OVERRIDE)

 private:
  struct Live {
    uint64_t serial;  // tells a reused pid apart; 0 is never a process
    FakeProcess process;
  };
  struct Handle {
    int32_t pid;
    uint64_t serial;
  };

  void note(std::string line);
  Live* live(int32_t pid);        // with mu_ held
  Live* of_handle(port_t task, kern_return_t* why);  // with mu_ held
  void maybe_kill_on_query(int32_t pid);             // with mu_ held
  port_t new_handle(int32_t pid, uint64_t serial);   // with mu_ held
  int set_of_priv(port_t pset) const;                // -1: not a privileged port

  std::shared_ptr<FakeDispatcher> dispatcher_;

  mutable std::mutex mu_;
  std::map<int32_t, Live> processes_;
  uint64_t next_serial_ = 1;
  std::set<int32_t> kill_on_query_;
  std::function<void(const std::string&)> hook_;

  std::unordered_map<port_t, Handle> handles_;
  port_t next_handle_ = kFirstHandle;
  size_t ignored_deallocations_ = 0;
  std::map<const void*, size_t> task_lists_;  // address -> bytes

  uint32_t euid_ = 0;
  port_t host_port_ = kHostPort;
  kern_return_t host_processor_sets_result_ = kSuccess;
  std::vector<port_t> set_names_;
  std::map<uint32_t, kern_return_t> priv_results_;
  std::map<uint32_t, kern_return_t> tasks_results_;
  std::map<uint32_t, std::vector<int32_t>> task_lists_chosen_;
  NetStats* netstats_ = nullptr;
  EnergySourceInfo energy_;
  bool watching_exits_ = false;
  std::vector<ExitedTask> exits_;
  uint64_t lost_exits_ = 0;

  std::vector<std::string> log_;
  uint64_t clock_ = kClockStart;
  std::string diagnostics_;
  size_t diagnostic_writes_ = 0;
};

}  // namespace tavo::host::fake
