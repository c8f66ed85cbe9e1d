// Where the passes of a run come from: whole-system passes of the library
// (root), or a sweep that samples processes one by one (without root, or the
// processes of -p). Each keeps two passes in pid order and their difference.
#ifndef TAVO_CLI_PASS_SOURCE_H
#define TAVO_CLI_PASS_SOURCE_H

#include <cstdint>
#include <span>
#include <vector>

#include "history/recorded_pass.h"
#include "rates.h"
#include "stop_signal.h"
#include "tavosample.h"

namespace tavo::cli {

class PassSource {
 public:
  virtual ~PassSource() = default;
  // Samples into the newer pass. False ends the run: every watched process
  // has gone, or a stop signal came during the pass.
  virtual bool sample(const StopSignals& stop) = 0;
  // The difference of the newer pass against the older, index for index
  // with the newer.
  virtual void difference() = 0;
  virtual const tavo_samples& newer() const = 0;
  virtual const tavo_samples& older() const = 0;
  virtual const tavo_samples& delta() const = 0;
  // The newer pass becomes the older one.
  virtual void rotate() = 0;
  // True when a pass's counters stand for its start (every process read in
  // one go as it begins), false when they are read through the pass.
  virtual bool reads_at_start() const { return false; }

  // A source that replays a recording gives the newer pass's recorded times
  // (CLOCK_BOOTTIME around it, the wall clock at its end) and what was
  // recorded of its processes; a live source gives null and false.
  struct RecordedTimes {
    uint64_t begin_ns = 0, end_ns = 0, unix_ns = 0;
  };
  virtual const RecordedTimes* recorded_times() const { return nullptr; }
  // Fills the owners, with `commands` the command lines and with `names` the
  // command names of `rows` (in pid order, of the newer pass); the views live
  // until the next sample.
  virtual bool recorded_details(std::span<Row> rows, bool owners, bool commands, bool names) {
    (void)rows, (void)owners, (void)commands, (void)names;
    return false;
  }
  // TAVO_UNREAD_* of the process on `pid` in either pass: fields the caller
  // may not read, which a row shows as unknown.
  virtual uint64_t unread_of(int32_t pid) const {
    (void)pid;
    return 0;
  }
  // TAVO_UNREAD_* of each record of the newer pass, index for index; empty
  // when the source reads everything.
  virtual std::span<const uint64_t> newer_unread() const { return {}; }
  // Where a replayed pass's counters came from, when the recording says;
  // null for a live source.
  virtual const history::Sources* recorded_sources() const { return nullptr; }
  // After difference(): the growth of the processes that exited between
  // the two passes (tavo_samples_exited_delta); null where exits are not
  // watched.
  virtual const tavo_samples* exited() const { return nullptr; }
  // The errno of a newer pass that failed as a whole (it holds no record:
  // out of memory, the process list unreadable); 0 after one that did not.
  virtual int pass_error() const { return 0; }
};

// tavo_samples_sample and tavo_samples_delta over three sets of the library.
class SystemPass final : public PassSource {
 public:
  SystemPass() = default;
  ~SystemPass() override;
  SystemPass(const SystemPass&) = delete;
  SystemPass& operator=(const SystemPass&) = delete;

  // False with errno set when a set cannot be created.
  bool init(uint64_t flags);

  bool sample(const StopSignals& stop) override;
  void difference() override;
  const tavo_samples& newer() const override { return *sets_[1 - older_]; }
  const tavo_samples& older() const override { return *sets_[older_]; }
  const tavo_samples& delta() const override { return *delta_; }
  void rotate() override { older_ = 1 - older_; }
  // The BPF task iterator reads every process as the pass starts; /proc is
  // read through the pass.
  bool reads_at_start() const override;
  int pass_error() const override { return error_; }
  const tavo_samples* exited() const override { return exited_; }

 private:
  tavo_samples* sets_[2] = {nullptr, nullptr};
  tavo_samples* delta_ = nullptr;
  tavo_samples* exited_ = nullptr;  // null when no exit source watches
  int older_ = 0;
  int error_ = 0;
};

// One tavo_sample_*_extra call per process: what another user's process
// keeps to itself is marked, not a failure. With no pids, every process
// listed in /proc (kernel threads and those that end fail and are left out); with pids, those
// processes through task handles, so that a pid taken over by a new process
// counts as the old one gone. A watched process that goes is named on
// standard error once and dropped; the run ends when none is left.
class ProcessSweep final : public PassSource {
 public:
  ProcessSweep(uint64_t flags, const std::vector<int32_t>& pids, const char* proc_root = "/proc");
  ~ProcessSweep() override;
  ProcessSweep(const ProcessSweep&) = delete;
  ProcessSweep& operator=(const ProcessSweep&) = delete;

  // With pids: takes a handle for each; false (and a message on standard
  // error) for the first that names no process.
  bool init();
  // Before the first pass: the groups to sample.
  void set_flags(uint64_t flags) { flags_ = flags; }

  bool sample(const StopSignals& stop) override;
  void difference() override;
  const tavo_samples& newer() const override { return wraps_[1 - older_]; }
  const tavo_samples& older() const override { return wraps_[older_]; }
  const tavo_samples& delta() const override { return wraps_[2]; }
  void rotate() override { older_ = 1 - older_; }
  uint64_t unread_of(int32_t pid) const override;
  std::span<const uint64_t> newer_unread() const override { return unread_[1 - older_]; }

 private:
  struct Watched {
    int32_t pid;
    uint32_t task;
  };
  bool list_processes();
  void wrap(int index);

  uint64_t flags_;
  const char* proc_root_;
  bool all_;
  std::vector<Watched> watched_;
  std::vector<int32_t> listing_;
  std::vector<tavo_task_sample> recs_[3];  // two passes and the difference
  std::vector<uint64_t> unread_[2];        // TAVO_UNREAD_* beside each pass's records
  std::vector<tavo_task_extra> extras_[3];  // the extension beside recs_, index for index
  tavo_samples wraps_[3] = {};
  int older_ = 0;
};

}  // namespace tavo::cli

#endif
