#include "replay_source.h"

#include <algorithm>
#include <cstdlib>

namespace tavo::cli {

ReplaySource::ReplaySource(history::HistoryReader& reader, ReplayWindow window)
    : reader_(reader), window_(std::move(window)) {
  reader_.seek(window_.begin_unix_ns);
  for (tavo_samples& w : wraps_) w.flags = TAVO_SAMPLE_ALL;
  delta_.flags = TAVO_SAMPLE_ALL;
}

ReplaySource::~ReplaySource() { std::free(delta_.tasks); }

bool ReplaySource::sample(const StopSignals& stop) {
  history::RecordedPass& into = passes_[1 - older_];
  while (!stop.requested() && reader_.next(scratch_)) {
    if (scratch_.unix_ns < window_.begin_unix_ns) continue;
    if (scratch_.unix_ns > window_.end_unix_ns) return false;
    // Half a recorded step of slack: passes start late by their jitter.
    const uint64_t slack = static_cast<uint64_t>(scratch_.interval_ms) * 1000000 / 2;
    if (any_ && window_.step_ns != 0 && scratch_.begin_ns + slack < last_begin_ + window_.step_ns) {
      continue;
    }
    any_ = true;
    last_begin_ = scratch_.begin_ns;
    std::swap(into, scratch_);
    if (!window_.pids.empty()) {
      size_t kept = 0;
      for (size_t i = 0; i < into.tasks.size(); ++i) {
        if (!std::binary_search(window_.pids.begin(), window_.pids.end(), into.tasks[i].pid)) {
          continue;
        }
        into.tasks[kept] = into.tasks[i];
        into.info[kept] = into.info[i];
        ++kept;
      }
      into.tasks.resize(kept);
      into.info.resize(kept);
    }
    tavo_samples& w = wraps_[1 - older_];
    w.tasks = into.tasks.data();
    w.num_tasks = static_cast<int32_t>(into.tasks.size());
    w.max_tasks = w.num_tasks;
    times_.begin_ns = into.begin_ns;
    times_.end_ns = into.end_ns;
    times_.unix_ns = into.unix_ns;
    return true;
  }
  return false;
}

void ReplaySource::difference() {
  tavo_samples_delta(&wraps_[1 - older_], &wraps_[older_], &delta_);
}

bool ReplaySource::recorded_details(std::span<Row> rows, bool owners, bool commands, bool names) {
  const history::RecordedPass& p = passes_[1 - older_];
  if (users_.size() < rows.size()) users_.resize(rows.size());
  size_t j = 0;
  for (size_t i = 0; i < rows.size(); ++i) {
    Row& r = rows[i];
    while (j < p.tasks.size() && p.tasks[j].pid < r.pid) ++j;
    if (j >= p.tasks.size() || p.tasks[j].pid != r.pid) continue;
    const history::InstanceInfo& info = p.info[j];
    if (owners) {
      r.uid = info.uid;
      r.uid_known = info.uid_known;
      if (info.uid_known && info.user.empty()) {
        users_[i] = std::to_string(info.uid);
        r.user = users_[i];
      } else {
        r.user = info.user;
      }
    }
    if (commands) r.command = info.command;
    if (names && !info.comm.empty()) r.name = info.comm;
  }
  return true;
}

uint64_t recorded_interval_ns(const history::HistoryReader& reader) {
  for (const history::ChunkEntry& e : reader.chunks()) {
    if (e.header.level == 0 && e.header.interval_ms != 0) {
      return static_cast<uint64_t>(e.header.interval_ms) * 1000000;
    }
  }
  return 0;
}

}  // namespace tavo::cli
