#include "replay_source.h"

#include <algorithm>
#include <cstdlib>

namespace tavo::cli {
namespace {

// Positions in replay_extension_columns().
constexpr size_t kUnreadAt = 0;
constexpr size_t kTotalsAt = 1;
constexpr uint64_t kTotalsPresent = ((uint64_t{1} << history::kNetTotalsColumns) - 1) << kTotalsAt;

// What the live tool showed beside the records: the fields kept from the
// recorder, and each process's traffic over all its sockets in place of its
// busiest socket's.
void use_extension(history::RecordedPass& p, std::vector<uint64_t>& unread) {
  const size_t ext = p.extension_ids.size();
  unread.assign(p.tasks.size(), 0);
  if (ext == 0) return;
  const bool marks = (p.extension_present >> kUnreadAt) & 1;
  const bool totals = (p.extension_present & kTotalsPresent) == kTotalsPresent;
  for (size_t i = 0; i < p.tasks.size(); ++i) {
    const uint64_t* row = &p.extension[i * ext];
    if (marks) unread[i] = row[kUnreadAt];
    if (!totals) continue;
    network_usage& n = p.tasks[i].network;
    n.rx_packets = row[kTotalsAt];
    n.tx_packets = row[kTotalsAt + 1];
    n.rx_bytes = row[kTotalsAt + 2];
    n.tx_bytes = row[kTotalsAt + 3];
  }
}

}  // namespace

std::vector<uint16_t> replay_extension_columns() {
  const std::span<const uint16_t> ids = history::tool_extension_columns();
  return {ids.begin(), ids.end()};
}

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
    const size_t ext = into.extension_ids.size();
    if (!window_.pids.empty()) {
      size_t kept = 0;
      for (size_t i = 0; i < into.tasks.size(); ++i) {
        if (!std::binary_search(window_.pids.begin(), window_.pids.end(), into.tasks[i].pid)) {
          continue;
        }
        into.tasks[kept] = into.tasks[i];
        into.info[kept] = into.info[i];
        std::copy_n(into.extension.begin() + static_cast<ptrdiff_t>(i * ext), ext,
                    into.extension.begin() + static_cast<ptrdiff_t>(kept * ext));
        ++kept;
      }
      into.tasks.resize(kept);
      into.info.resize(kept);
      into.extension.resize(kept * ext);
    }
    use_extension(into, unread_[1 - older_]);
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

uint64_t ReplaySource::unread_of(int32_t pid) const {
  uint64_t bits = 0;
  for (int k : {0, 1}) {
    const std::vector<tavo_task_sample>& tasks = passes_[k].tasks;
    auto at = std::lower_bound(tasks.begin(), tasks.end(), pid,
                               [](const tavo_task_sample& r, int32_t p) { return r.pid < p; });
    const size_t i = static_cast<size_t>(at - tasks.begin());
    if (at != tasks.end() && at->pid == pid && i < unread_[k].size()) bits |= unread_[k][i];
  }
  return bits;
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
