// The exporter's state: one sample set, the group table and the figures about
// the exporter itself, behind one lock so that the HTTP thread and the
// textfile loop never run two passes at once.
#ifndef TAVO_CLI_EXPORTER_METRICS_SOURCE_H
#define TAVO_CLI_EXPORTER_METRICS_SOURCE_H

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "exporter/connection_gate.h"
#include "exporter/exposition.h"
#include "exporter/group_key.h"
#include "exporter/group_table.h"
#include "tavosample.h"

namespace tavo::cli::exporter {

// Told of every pass, under the source's lock, before the records' network
// blocks are replaced by the totals: a recorder of the exporter's passes.
class PassHook {
 public:
  virtual ~PassHook() = default;
  // `begin_ns` and `end_ns`: CLOCK_BOOTTIME around the library's pass. False
  // counts an error.
  virtual bool after_pass(const tavo_samples& set, uint64_t begin_ns, uint64_t end_ns) = 0;
};

class MetricsSource {
 public:
  // `set` is the caller's, sampled with every group; it must outlive this.
  // `rules`, when given, name the groups; they must outlive this.
  MetricsSource(tavo_samples* set, GroupTableConfig config, uint64_t interval_ns,
                NameRules* rules = nullptr);

  // The exposition of the latest pass, after a new pass when the latest
  // began at least nine tenths of the interval ago (or none has run).
  // Thread-safe.
  void scrape(ExpositionFormat format, std::string& out);

  // A pass when one is due, as scrape() would run it: passes go on at the
  // interval whether or not anyone scrapes, so that no exit is missed.
  void pass_if_due();
  // `hook` (null: none) is told of each pass from now on; a hook taken away
  // is not called again once this returns. Thread-safe.
  void set_pass_hook(PassHook* hook);

  // Counts a failure outside the pass (a textfile that could not be written).
  void count_error();

  // What the HTTP side counts at its door, and from when it is published
  // (once serving).
  DoorCounts& door() { return door_; }
  void publish_door();

 private:
  void pass_locked();

  std::mutex mu_;
  tavo_samples* set_;
  ProcGroupResolver resolver_;
  GroupTable table_;
  std::vector<tavo_task_sample> exited_;  // the last pass's exits, reused
  uint64_t interval_ns_;
  bool have_pass_ = false;
  uint64_t last_begin_ns_ = 0;
  ExporterStatus status_;
  DoorCounts door_;
  PassHook* hook_ = nullptr;
};

}  // namespace tavo::cli::exporter

#endif
