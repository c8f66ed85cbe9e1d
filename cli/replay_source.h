// -r: the passes of a history file as a pass source, so that every view of
// the live tool replays them. Passes are taken at the requested interval (a
// multiple of the recorded one) within the -b/-e window; owners and command
// lines are those recorded.
#ifndef TAVO_CLI_REPLAY_SOURCE_H
#define TAVO_CLI_REPLAY_SOURCE_H

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "history/history_reader.h"
#include "pass_source.h"
#include "rates.h"

namespace tavo::cli {

struct ReplayWindow {
  uint64_t begin_unix_ns = 0;
  uint64_t end_unix_ns = UINT64_MAX;
  uint64_t step_ns = 0;       // 0: every pass
  std::vector<int32_t> pids;  // empty: every process
};

class ReplaySource final : public PassSource {
 public:
  ReplaySource(history::HistoryReader& reader, ReplayWindow window);
  ~ReplaySource() override;
  ReplaySource(const ReplaySource&) = delete;
  ReplaySource& operator=(const ReplaySource&) = delete;

  bool sample(const StopSignals& stop) override;
  void difference() override;
  const tavo_samples& newer() const override { return wraps_[1 - older_]; }
  const tavo_samples& older() const override { return wraps_[older_]; }
  const tavo_samples& delta() const override { return delta_; }
  void rotate() override { older_ = 1 - older_; }
  bool reads_at_start() const override { return passes_[1 - older_].reads_at_start; }
  const RecordedTimes* recorded_times() const override { return &times_; }
  bool recorded_details(std::span<Row> rows, bool owners, bool commands, bool names) override;
  uint64_t unread_of(int32_t pid) const override;
  std::span<const uint64_t> newer_unread() const override { return unread_[1 - older_]; }
  const history::Sources* recorded_sources() const override {
    const history::RecordedPass& p = passes_[1 - older_];
    return p.sources_known ? &p.sources : nullptr;
  }

  // The newer pass as read.
  const history::RecordedPass& newer_pass() const { return passes_[1 - older_]; }

 private:
  history::HistoryReader& reader_;
  ReplayWindow window_;
  history::RecordedPass passes_[2];
  history::RecordedPass scratch_;
  tavo_samples wraps_[2] = {};
  tavo_samples delta_ = {};  // its array is the library's (grown with realloc)
  int older_ = 0;
  bool any_ = false;
  uint64_t last_begin_ = 0;
  RecordedTimes times_;
  std::vector<std::string> users_;  // per row, numbers of owners without a recorded name
  std::vector<uint64_t> unread_[2];  // per record of each pass
};

// The extension columns a replay asks the reader for.
std::vector<uint16_t> replay_extension_columns();

// The interval of the recording: of the first chunk that says; 0 when none.
uint64_t recorded_interval_ns(const history::HistoryReader& reader);

}  // namespace tavo::cli

#endif
