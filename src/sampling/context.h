// The process-wide state that the exported functions share: the host, the
// processor-set set-up and the network tracker, each behind its once guard,
// and the caller's diagnostic handler.
// Tests make their own Context over a fake host.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "host/host.h"
#include "sampling/reported_once.h"
#include "tavosample.h"

namespace tavo {

namespace netusage {
class Tracker;
struct TrackerDeleter {
  void operator()(Tracker* tracker) const;
};
}  // namespace netusage

namespace sampling {
class ExitJournal;
struct ExitJournalDeleter {
  void operator()(ExitJournal* journal) const;
};
}  // namespace sampling

inline constexpr int kMaxProcessorSets = 4;

struct ProcessorSetState {
  host::port_t host = host::kNullPort;
  const host::port_t* names = nullptr;
  uint32_t count = 0;  // processor sets in use, at most kMaxProcessorSets
  host::port_t priv[kMaxProcessorSets] = {};
};

// Where diagnostics go instead of the host's standard error stream.
struct DiagnosticHandler {
  tavo_diagnostic_handler fn = nullptr;  // null: the host's stream
  void* context = nullptr;
};

struct Context {
  explicit Context(host::Host& h) : host(h) {}
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  host::Host& host;

  // Once guards: a lock and a done flag, not std::call_once. A set-up that
  // throws leaves its guard open for the next caller, and its exception must
  // not unwind through pthread_once: glibc loads libgcc_s for that on demand,
  // which fails when memory is short and then ends the process.
  std::mutex pset_mutex;
  std::atomic<bool> pset_ready{false};
  ProcessorSetState pset;

  std::mutex network_mutex;
  std::unique_ptr<netusage::Tracker, netusage::TrackerDeleter> tracker;
  // Set once the tracker's start-up has returned; readers that do not take
  // network_mutex test it first.
  std::atomic<bool> tracker_running{false};
  // The tracker's bound on network namespaces has been reported.
  std::atomic<bool> namespaces_noted{false};

  // The exits that sets with TAVO_SAMPLE_EXITS are given (exit_journal.h),
  // made by the first such set; the journal locks itself.
  std::mutex exits_mutex;
  std::unique_ptr<sampling::ExitJournal, sampling::ExitJournalDeleter> exits;
  std::atomic<sampling::ExitJournal*> exits_ready{nullptr};
  // That exits cannot be watched has been said.
  std::atomic<bool> exits_noted{false};

  // Per-process failures that passes have already said.
  sampling::ReportedOnce reported;

  // The pair is read whole under the lock and called outside it, so that a
  // handler may itself call the library.
  DiagnosticHandler diagnostic_handler() {
    std::lock_guard<std::mutex> lock(diagnostic_mutex);
    return diagnostics;
  }
  void set_diagnostic_handler(DiagnosticHandler handler) {
    std::lock_guard<std::mutex> lock(diagnostic_mutex);
    diagnostics = handler;
  }

 private:
  std::mutex diagnostic_mutex;
  DiagnosticHandler diagnostics;
};

// The context of the exported functions, over host::default_host(); never
// destroyed.
Context& default_context();

}  // namespace tavo
