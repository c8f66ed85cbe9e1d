#include "sampling/exit_journal.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "netusage/queries.h"
#include "tavoenergy.h"

namespace tavo::sampling {
namespace {

// Start times agree within this: /proc counts them in 10 ms ticks, and the
// taskstats source dates an exit by its arrival.
constexpr uint64_t kStartSlackNs = 20'000'000;

uint64_t distance(uint64_t a, uint64_t b) { return a > b ? a - b : b - a; }

// Whether `r`, a record of a pass at `pass_ns`, holds the process of `e`.
// Without ages (no AGE group) a pid is its process.
bool holds(const tavo_task_sample& r, uint64_t pass_ns, const host::ExitedTask& e) {
  if (r.pid != e.pid) return false;
  if (r.age == 0 || pass_ns == 0) return true;
  const uint64_t start = pass_ns > r.age ? pass_ns - r.age : 0;
  return distance(start, e.start_ns) <= kStartSlackNs;
}

// The record of `records` (sorted by pid) that holds e's process, or null.
const tavo_task_sample* find_holder(const tavo_task_sample* records, int32_t count,
                                    uint64_t pass_ns, const host::ExitedTask& e) {
  const tavo_task_sample* end = records + (count > 0 ? count : 0);
  const tavo_task_sample* it = std::lower_bound(
      records, end, e.pid, [](const tavo_task_sample& r, int32_t pid) {
        // -1 (failed slots) sort last.
        return r.pid != -1 && r.pid < pid;
      });
  for (; it != end && it->pid == e.pid; ++it)
    if (holds(*it, pass_ns, e)) return it;
  return nullptr;
}

void copy_name(char* dst, size_t size, const char* src) {
  size_t n = strnlen(src, size - 1);
  std::memcpy(dst, src, n);
  dst[n] = '\0';
}

bool any_traffic(const host::ExitedTask& e) {
  return e.rx_packets + e.tx_packets + e.rx_bytes + e.tx_bytes != 0;
}

uint64_t minus(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

// The totals of `pid` in `traffic` (sorted by pid), or null.
const network_usage* traffic_of(const std::vector<network_usage>& traffic, int32_t pid) {
  auto it = std::lower_bound(traffic.begin(), traffic.end(), pid,
                             [](const network_usage& n, int32_t p) { return n.pid < p; });
  return it != traffic.end() && it->pid == pid ? &*it : nullptr;
}

}  // namespace

void ExitJournalDeleter::operator()(ExitJournal* journal) const { delete journal; }

void exit_record(const host::ExitedTask& e, uint64_t flags, tavo_task_sample* out) {
  std::memset(out, 0, sizeof *out);
  out->pid = e.pid;
  if (flags & TAVO_SAMPLE_NAME) copy_name(out->name, sizeof out->name, e.name);
  if (flags & TAVO_SAMPLE_CPU) {
    out->power.total_user = e.user_ns;
    out->power.total_system = e.system_ns;
    out->power.task_interrupt_wakeups = e.voluntary_switches;
    out->cpu_time_qos[0] = e.user_ns + e.system_ns;
    out->task_ptime = e.performance_ns;
    out->task_energy = e.energy_nj;
  }
  if (flags & TAVO_SAMPLE_WAIT) out->wait_state.total_wait_state_time = e.run_queue_wait_ns;
  if (flags & TAVO_SAMPLE_DISK) {
    out->diskio_bytesread = e.read_bytes;
    out->diskio_byteswritten = e.write_bytes;
    out->pageins = e.major_faults;
  }
  if ((flags & TAVO_SAMPLE_NETWORK) && any_traffic(e)) {
    out->network.pid = e.pid;
    out->network.rx_packets = e.rx_packets;
    out->network.tx_packets = e.tx_packets;
    out->network.rx_bytes = e.rx_bytes;
    out->network.tx_bytes = e.tx_bytes;
  }
  if (flags & TAVO_SAMPLE_AGE) {
    const uint64_t age = e.exit_ns > e.start_ns ? e.exit_ns - e.start_ns : 0;
    out->age = age == 0 ? 1 : age;
  }
}

ExitJournal::ExitJournal(host::Host& host) : host_(host) {}

host::kern_return_t ExitJournal::watch(size_t buffer_bytes) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!watched_) {
    watch_result_ = host_.exits_watch(buffer_bytes);
    watched_ = true;
  }
  return watch_result_;
}

bool ExitJournal::watching() {
  std::lock_guard<std::mutex> lock(mu_);
  return watched_ && watch_result_ == host::kSuccess;
}

void ExitJournal::take_from_host() {
  if (watch_result_ != host::kSuccess) return;
  scratch_.clear();
  uint64_t lost = 0;
  if (host_.exits_take(&scratch_, &lost) != host::kSuccess) return;
  host_lost_ += lost;
  if (ring_.size() < kCapacity)
    ring_.resize(std::min(kCapacity, std::max(ring_.size() * 2, ring_.size() + scratch_.size())));
  for (const host::ExitedTask& e : scratch_) ring_[next_seq_++ % ring_.size()] = e;
}

void ExitJournal::credit_traffic(netusage::Tracker& tracker) {
  netusage::take_gone_totals(tracker, &gone_scratch_);
  for (const network_usage& n : gone_scratch_) {
    if (waiting_traffic_.size() >= kCapacity) waiting_traffic_.erase(waiting_traffic_.begin());
    waiting_traffic_.push_back(GoneTraffic{n, kTrafficPasses});
  }
  const uint64_t oldest = next_seq_ > ring_.size() ? next_seq_ - ring_.size() : 0;
  size_t kept = 0;
  for (GoneTraffic& w : waiting_traffic_) {
    host::ExitedTask* exit = nullptr;
    for (uint64_t s = next_seq_; s > oldest; --s) {
      host::ExitedTask& e = ring_[(s - 1) % ring_.size()];
      if (e.pid == w.sum.pid) {
        exit = &e;
        break;
      }
    }
    if (exit != nullptr) {
      exit->rx_packets += w.sum.rx_packets;
      exit->tx_packets += w.sum.tx_packets;
      exit->rx_bytes += w.sum.rx_bytes;
      exit->tx_bytes += w.sum.tx_bytes;
    } else if (--w.passes_left > 0) {
      waiting_traffic_[kept++] = w;
    }
  }
  waiting_traffic_.resize(kept);
}

void ExitJournal::name_as_seen(const View& v, host::ExitedTask* e) {
  if (!e->command_name) return;
  auto it = std::lower_bound(v.seen.begin(), v.seen.end(), e->pid,
                             [](const SeenName& n, int32_t pid) { return n.pid < pid; });
  for (; it != v.seen.end() && it->pid == e->pid; ++it) {
    if (it->start_ns != 0 && distance(it->start_ns, e->start_ns) > kStartSlackNs) continue;
    copy_name(e->name, sizeof e->name, it->name);
    e->command_name = false;
    return;
  }
}

void ExitJournal::keep_names(View* v, const tavo_task_sample* records, int32_t count,
                             uint64_t pass_ns) {
  // Reused from pass to pass: it grows only with the number of processes.
  v->seen.clear();
  for (int32_t i = 0; i < count; ++i) {
    const tavo_task_sample& r = records[i];
    if (r.pid == -1 || r.name[0] == '\0') continue;
    SeenName& n = v->seen.emplace_back();
    n.pid = r.pid;
    n.start_ns = r.age != 0 && pass_ns > r.age ? pass_ns - r.age : 0;
    copy_name(n.name, sizeof n.name, r.name);
  }
}

ExitJournal::View* ExitJournal::view_of(const tavo_samples* set) {
  auto it = views_.find(set);
  return it == views_.end() ? nullptr : it->second.get();
}

void ExitJournal::add_view(const tavo_samples* set) {
  std::lock_guard<std::mutex> lock(mu_);
  take_from_host();
  auto view = std::make_unique<View>();
  view->cursor = next_seq_;
  view->host_lost = host_lost_;
  views_[set] = std::move(view);
}

void ExitJournal::remove_view(const tavo_samples* set) {
  std::lock_guard<std::mutex> lock(mu_);
  views_.erase(set);
}

void ExitJournal::pass(const tavo_samples* set, const tavo_task_sample* records, int32_t count,
                       uint64_t timestamp, uint64_t flags, netusage::Tracker* tracker) {
  std::lock_guard<std::mutex> lock(mu_);
  View* v = view_of(set);
  if (v == nullptr) return;
  take_from_host();
  if (tracker != nullptr) credit_traffic(*tracker);
  // The ring grew as a whole, so a sequence is still held while it is within
  // the ring's size of the newest.
  const uint64_t oldest = next_seq_ > ring_.size() ? next_seq_ - ring_.size() : 0;
  if (v->cursor < oldest) {
    v->lost += oldest - v->cursor;
    v->cursor = oldest;
  }
  v->lost += host_lost_ - v->host_lost;
  v->host_lost = host_lost_;

  candidates_.assign(v->deferred.begin(), v->deferred.end());
  candidate_seqs_.assign(v->deferred_seqs.begin(), v->deferred_seqs.end());
  // A deferred exit's traffic comes when its instance has gone: from the
  // ring, while it holds the exit.
  for (size_t i = 0; i < candidates_.size(); ++i) {
    if (candidate_seqs_[i] < oldest) continue;
    const host::ExitedTask& held = ring_[candidate_seqs_[i] % ring_.size()];
    candidates_[i].rx_packets = held.rx_packets;
    candidates_[i].tx_packets = held.tx_packets;
    candidates_[i].rx_bytes = held.rx_bytes;
    candidates_[i].tx_bytes = held.tx_bytes;
  }
  for (uint64_t s = v->cursor; s < next_seq_; ++s) {
    candidates_.push_back(ring_[s % ring_.size()]);
    candidate_seqs_.push_back(s);
  }
  v->cursor = next_seq_;
  v->deferred.clear();
  v->deferred_seqs.clear();
  v->records.clear();
  v->exits.clear();
  v->seqs.clear();
  for (size_t i = 0; i < candidates_.size(); ++i) {
    const host::ExitedTask& e = candidates_[i];
    // Still listed (a zombie, or reaped during the walk): its growth is the
    // live record's until a pass no longer lists it.
    if (find_holder(records, count, timestamp, e) != nullptr) {
      if (v->deferred.size() == kMaxDeferred) {
        v->deferred.erase(v->deferred.begin());
        v->deferred_seqs.erase(v->deferred_seqs.begin());
        ++v->lost;
      }
      v->deferred.push_back(e);
      v->deferred_seqs.push_back(candidate_seqs_[i]);
      continue;
    }
    if (flags & TAVO_SAMPLE_NAME) name_as_seen(*v, &candidates_[i]);
    tavo_task_sample r;
    exit_record(e, flags, &r);
    v->records.push_back(r);
    v->exits.push_back(e);
    v->seqs.push_back(candidate_seqs_[i]);
  }
  if (flags & TAVO_SAMPLE_NAME) keep_names(v, records, count, timestamp);
  if (tracker != nullptr) {
    netusage::copy_totals(*tracker, &v->traffic);
  } else {
    v->traffic.clear();
  }
  v->pass_ns = timestamp;
}

int32_t ExitJournal::num_exited(const tavo_samples* set) {
  std::lock_guard<std::mutex> lock(mu_);
  View* v = view_of(set);
  return v == nullptr ? 0 : static_cast<int32_t>(v->records.size());
}

const tavo_task_sample* ExitJournal::exited(const tavo_samples* set, int32_t index) {
  std::lock_guard<std::mutex> lock(mu_);
  View* v = view_of(set);
  if (v == nullptr || index < 0 || static_cast<size_t>(index) >= v->records.size()) return nullptr;
  return &v->records[static_cast<size_t>(index)];
}

uint64_t ExitJournal::lost(const tavo_samples* set) {
  std::lock_guard<std::mutex> lock(mu_);
  View* v = view_of(set);
  return v == nullptr ? 0 : v->lost;
}

void ExitJournal::exited_delta(const tavo_samples* now, const tavo_samples* before,
                               tavo_samples* delta) {
  std::lock_guard<std::mutex> lock(mu_);
  View* v = view_of(now);
  View* b = view_of(before);
  const size_t n = v == nullptr ? 0 : v->records.size();
  if (static_cast<size_t>(delta->max_tasks) < n || delta->tasks == nullptr) {
    const size_t room = n > 0 ? n : 1;
    void* grown = std::realloc(delta->tasks, room * sizeof(tavo_task_sample));
    if (grown == nullptr) {
      delta->num_tasks = 0;
      throw std::bad_alloc();
    }
    delta->tasks = static_cast<tavo_task_sample*>(grown);
    delta->max_tasks = static_cast<int32_t>(room);
  }
  uint8_t shared_flag = 0;
  int32_t out = 0;
  for (size_t i = 0; i < n; ++i) {
    const host::ExitedTask& e = v->exits[i];
    const tavo_task_sample* last = nullptr;
    if (b != nullptr && b->pass_ns != 0) {
      // Given to `before` already, or over before it was taken and not in
      // it. One that reached the journal after before's pass (a record the
      // host handed over late) could not be given to it: it counts here.
      if (std::binary_search(b->seqs.begin(), b->seqs.end(), v->seqs[i])) continue;
      last = find_holder(before->tasks, before->num_tasks, b->pass_ns, e);
      if (last == nullptr && e.exit_ns <= b->pass_ns && v->seqs[i] < b->cursor) continue;
    } else {
      // A set without a view (a copy): a pid is its process while it is no
      // younger at its exit than it was there.
      for (int32_t k = 0; k < before->num_tasks; ++k) {
        const tavo_task_sample& r = before->tasks[k];
        if (r.pid == e.pid && (r.age == 0 || v->records[i].age >= r.age)) {
          last = &r;
          break;
        }
      }
    }
    tavo_task_sample& d = delta->tasks[out];
    if (last != nullptr) {
      tavo_task_subtract(&v->records[i], last, &d, &shared_flag);
      // An exit's traffic is its totals over all its sockets, a live
      // record's its busiest socket's: the growth is from the totals that
      // before's pass saw.
      const network_usage& whole = v->records[i].network;
      const network_usage* seen = b != nullptr ? traffic_of(b->traffic, e.pid) : nullptr;
      if (b != nullptr) d.network = whole;
      if (seen != nullptr && whole.pid != 0) {
        d.network.rx_packets = minus(whole.rx_packets, seen->rx_packets);
        d.network.tx_packets = minus(whole.tx_packets, seen->tx_packets);
        d.network.rx_bytes = minus(whole.rx_bytes, seen->rx_bytes);
        d.network.tx_bytes = minus(whole.tx_bytes, seen->tx_bytes);
      }
    } else {
      d = v->records[i];
    }
    ++out;
  }
  delta->num_tasks = out;
}

ExitJournal* exit_journal(Context& ctx, bool make) {
  ExitJournal* j = ctx.exits_ready.load(std::memory_order_acquire);
  if (j != nullptr || !make) return j;
  std::lock_guard<std::mutex> lock(ctx.exits_mutex);
  if (!ctx.exits) ctx.exits.reset(new ExitJournal(ctx.host));
  ctx.exits_ready.store(ctx.exits.get(), std::memory_order_release);
  return ctx.exits.get();
}

}  // namespace tavo::sampling
