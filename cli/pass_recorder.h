// One pass of the library appended to a history file, with what the tool
// shows beside the records: the fields a process kept from the recorder,
// each process's traffic over all its sockets, the processes that ended
// since, and the sources the counters came from. Shared by -w and by an
// exporter that records as it serves.
#ifndef TAVO_CLI_PASS_RECORDER_H
#define TAVO_CLI_PASS_RECORDER_H

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "history/history_writer.h"
#include "history/retention.h"
#include "net_totals.h"
#include "options.h"
#include "process_details.h"

namespace tavo::cli {

struct RecordedPassTimes {
  uint64_t begin_ns = 0, end_ns = 0;  // CLOCK_BOOTTIME around the pass
  uint64_t unix_ns = 0;               // CLOCK_REALTIME at its end
  bool reads_at_start = false;
};

class PassRecorder {
 public:
  // `groups`: the TAVO_SAMPLE_* groups the passes sample. `two_sets`: the
  // passes come from two sets in turn, each listing the exits since its own
  // last pass, so that every exit comes twice.
  PassRecorder(uint64_t groups, bool two_sets);
  PassRecorder(const PassRecorder&) = delete;
  PassRecorder& operator=(const PassRecorder&) = delete;

  // Opens opt.history.write_path; false with `error`.
  bool open(const Options& opt, std::string* error);
  // `unread`: TAVO_UNREAD_* per record of `pass` (empty: none). Retention
  // runs after each chunk; its failure is said and the recording goes on.
  bool record(const tavo_samples& pass, std::span<const uint64_t> unread,
              const RecordedPassTimes& times, std::string* error);
  bool close(std::string* error);

 private:
  class Describer final : public history::Describer {
   public:
    history::InstanceInfo describe(const tavo_task_sample& r) override;

   private:
    ProcessDetails details_;
    std::array<char, history::kMaxCommandBytes> command_{};
    std::array<char, history::kMaxCommBytes> comm_{};
  };
  void take_sources();
  void extension_row(const tavo_task_sample& r, size_t i, std::span<const uint64_t> unread,
                     std::vector<uint64_t>& out) const;

  uint64_t groups_;
  bool two_sets_;
  history::HistoryWriter writer_;
  history::Retention retention_{0, 0};
  Describer describer_;
  NetTotals totals_;
  size_t chunks_ = 0;
  std::vector<tavo_task_sample> exited_;
  std::vector<std::pair<int32_t, uint64_t>> given_before_;  // pid and age of the last pass's exits
  std::vector<uint64_t> ext_, exited_ext_;
  bool have_sources_ = false;
  std::string energy_, zones_, process_, network_;
  history::Sources sources_;
};

}  // namespace tavo::cli

#endif
