#include "group_table.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace tavo::cli::exporter {
namespace {

// "Busiest" is CPU over roughly the last minute: long enough that groups do
// not trade places every pass, short enough to follow a change of load.
constexpr double kScoreTimeConstantNs = 60e9;
// How long an instance missing from passes is remembered.
constexpr uint64_t kMissingKeptNs = 10ull * 1000000000ull;
// A group in the top keeps its place until another is this much busier.
constexpr double kIncumbentBonus = 1.25;

// Start times come in 10 ms ticks: two of margin around each interval.
constexpr uint64_t kStartMarginNs = 20000000;

uint64_t minus(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

}  // namespace

GroupTable::GroupTable(GroupTableConfig config, GroupResolver& resolver)
    : config_(config), resolver_(resolver) {
  other_.key = kOtherGroup;
}

uint32_t GroupTable::find_group(const tavo_task_sample& record, uint64_t start_lo_ns,
                                uint64_t start_hi_ns, int32_t* parent, bool ended) {
  *parent = 0;
  if (record.pid == 0) {
    if (!config_.kernel_group) return kNoGroup;
    key_ = kKernelGroup;
  } else {
    uint64_t half = (start_hi_ns - start_lo_ns) / 2;
    GroupFound found =
        resolver_.group_of(record, start_lo_ns + half, half + kStartMarginNs, config_.by, key_);
    if (!found.matched) {
      *parent = found.parent;
      return kAwaiting;
    }
    if (ended && config_.by == GroupBy::name && key_ == kUnknownGroup && record.name[0] != '\0') {
      key_.clear();
      append_safe_text(key_,
                       std::string_view(record.name, strnlen(record.name, sizeof record.name)));
    }
    if (key_ == kKernelGroup) {
      char first[8];
      std::snprintf(first, sizeof first, "\\x%02x", static_cast<unsigned char>(key_[0]));
      key_.replace(0, 1, first);
    }
  }
  auto it = index_.find(std::string_view(key_));
  if (it != index_.end()) return it->second;
  auto id = static_cast<uint32_t>(groups_.size());
  groups_.push_back(GroupState{});
  groups_.back().key = key_;
  index_.emplace(key_, id);
  return id;
}

// process-exporter's children rule: an instance no rule matched joins the
// group of its nearest ancestor that has one; one whose nearest decided
// ancestor is in no group, or that has none, is in no group for good.
uint32_t GroupTable::group_through_parents(size_t index) {
  auto find = [&](int32_t pid) -> size_t {
    auto it = std::lower_bound(instances_.begin(), instances_.end(), pid,
                               [](const Instance& a, int32_t p) { return a.pid < p; });
    return it != instances_.end() && it->pid == pid ? static_cast<size_t>(it - instances_.begin())
                                                    : SIZE_MAX;
  };
  chain_.clear();
  uint32_t group = kNoGroup;
  size_t at = index;
  // Bounded: pids read at different moments could, through reuse, loop.
  while (at != SIZE_MAX && chain_.size() <= instances_.size()) {
    const Instance& inst = instances_[at];
    if (inst.group != kAwaiting) {
      group = inst.group;
      break;
    }
    chain_.push_back(at);
    at = inst.parent > 0 ? find(inst.parent) : SIZE_MAX;
  }
  for (size_t i : chain_) instances_[i].group = group;
  return group;
}

void GroupTable::add_exit(const tavo_task_sample& record, uint64_t clock_ns) {
  const Counters now = counters_of(record);
  auto it = std::lower_bound(instances_.begin(), instances_.end(), record.pid,
                             [](const Instance& i, int32_t pid) { return i.pid < pid; });
  // The pid's instance, if it is the process that ended: no younger at its
  // end than when last seen. A later holder of the pid never seen stands alone.
  if (it != instances_.end() && it->pid == record.pid && it->last_seen_ns != 0 &&
      minus(it->last_seen_ns, it->start_hi_ns) <= record.age + kStartMarginNs) {
    if (it->group < groups_.size()) groups_[it->group].pending.add(growth(now, it->last));
    it->last_seen_ns = 0;  // ended: neither kept as missing nor matched again
    return;
  }
  // It ended between the previous pass and this one: /proc has nothing of it
  // any more, so a name grouping takes the record's name.
  const uint64_t hi = minus(clock_ns, record.age);
  const uint64_t lo = have_clock_ ? std::min(hi, minus(last_clock_ns_, record.age)) : hi;
  int32_t parent = 0;
  uint32_t group = find_group(record, lo, hi, &parent, /*ended=*/true);
  if (group == kAwaiting && parent > 0) {  // the children rule, through a live parent
    auto p = std::lower_bound(instances_.begin(), instances_.end(), parent,
                              [](const Instance& i, int32_t pid) { return i.pid < pid; });
    group = p != instances_.end() && p->pid == parent ? p->group : kNoGroup;
  }
  if (group >= groups_.size()) return;  // in no group
  groups_[group].pending.add(now);
}

void GroupTable::add_pass(std::span<const tavo_task_sample> records, uint64_t begin_ns,
                          uint64_t end_ns, std::span<const tavo_task_sample> exited,
                          std::span<const tavo_task_extra> extras) {
  const bool with_extras = extras.size() == records.size();
  if (end_ns < begin_ns) end_ns = begin_ns;
  const uint64_t clock_ns = begin_ns + (end_ns - begin_ns) / 2;
  for (auto& g : groups_) {
    g.pending = Counters{};
    g.processes = 0;
    g.gauges = Gauges{};
    g.oldest_start_ns = kNoStart;
  }
  for (const auto& e : exited) add_exit(e, clock_ns);
  next_.clear();
  next_.reserve(records.size() + instances_.size());
  awaiting_.clear();
  // An instance missing from this pass may only have been left out of it (a
  // read that failed once): kept for a while, it goes on from its counters
  // when it comes back instead of counting its whole life again.
  auto keep_missing = [&](const Instance& inst) {
    if (inst.last_seen_ns != 0 && clock_ns - inst.last_seen_ns < kMissingKeptNs)
      next_.push_back(inst);
  };
  size_t old = 0;
  for (size_t at = 0; at < records.size(); ++at) {
    const tavo_task_sample& r = records[at];
    const tavo_task_extra* extra = with_extras ? &extras[at] : nullptr;
    if (r.pid < 0) continue;
    while (old < instances_.size() && instances_[old].pid < r.pid) keep_missing(instances_[old++]);
    uint64_t lo = minus(begin_ns, r.age);
    uint64_t hi = minus(end_ns, r.age);
    Counters now = counters_of(r, extra);
    Instance inst;
    Counters grew;
    if (old < instances_.size() && instances_[old].pid == r.pid &&
        instances_[old].last_seen_ns != 0 && lo <= instances_[old].start_hi_ns + kStartMarginNs &&
        instances_[old].start_lo_ns <= hi + kStartMarginNs) {
      inst = instances_[old];
      grew = growth(now, inst.last);
      if (lo > inst.start_lo_ns && lo <= inst.start_hi_ns) inst.start_lo_ns = lo;
      if (hi < inst.start_hi_ns && hi >= inst.start_lo_ns) inst.start_hi_ns = hi;
      // An exec renames the process: what it does from now on is the new
      // name's (its user and cgroup are looked up again as well).
      if (config_.by != GroupBy::pid && std::memcmp(inst.name.data(), r.name, 128) != 0) {
        inst.group = find_group(r, inst.start_lo_ns, inst.start_hi_ns, &inst.parent);
      }
    } else {
      // New, or a reused pid: everything it counted is growth.
      inst.pid = r.pid;
      inst.start_lo_ns = lo;
      inst.start_hi_ns = hi;
      inst.group = find_group(r, lo, hi, &inst.parent);
      grew = now;
    }
    std::memcpy(inst.name.data(), r.name, 128);
    inst.last = now;
    inst.last_seen_ns = clock_ns;
    // What the process holds now, for its group's gauges; the kernel's
    // threads started with the machine.
    const Gauges held = extra != nullptr ? gauges_of(*extra) : Gauges{};
    const uint64_t start =
        r.pid == 0 ? 0 : inst.start_lo_ns + (inst.start_hi_ns - inst.start_lo_ns) / 2;
    if (inst.group == kAwaiting) {
      awaiting_.push_back({next_.size(), grew, held, start});
    } else if (inst.group != kNoGroup) {
      GroupState& g = groups_[inst.group];
      g.pending.add(grew);
      g.processes++;
      g.hold(held, start);
    }
    next_.push_back(inst);
    // The pid's previous holder, if another instance, has ended for good.
    if (old < instances_.size() && instances_[old].pid == r.pid) ++old;
  }
  while (old < instances_.size()) keep_missing(instances_[old++]);
  instances_.swap(next_);
  for (const auto& a : awaiting_) {
    uint32_t group = group_through_parents(a.index);
    if (group == kNoGroup) continue;
    groups_[group].pending.add(a.grew);
    groups_[group].processes++;
    groups_[group].hold(a.held, a.start_ns);
  }

  double decay = 1.0;
  if (have_clock_ && clock_ns > last_clock_ns_) {
    decay = std::exp(-static_cast<double>(clock_ns - last_clock_ns_) / kScoreTimeConstantNs);
  }
  have_clock_ = true;
  last_clock_ns_ = clock_ns;
  for (auto& g : groups_) {
    uint64_t cpu = g.pending.cpu_ns();
    g.score = g.score * decay + static_cast<double>(cpu);
    g.cpu_total += cpu;
    if (g.processes > 0 || g.pending.any()) g.last_active_ns = clock_ns;
    if (g.pending[Counter::energy_nj] != 0) energy_seen_ = true;
    if (g.pending[Counter::gpu_ns] != 0) gpu_seen_ = true;
  }

  choose_top();
  other_.pending = Counters{};
  other_.processes = 0;
  other_.gauges = Gauges{};
  other_.oldest_start_ns = kNoStart;
  for (auto& g : groups_) {
    if (g.top) {
      g.own.add(g.pending);
    } else {
      other_.pending.add(g.pending);
      other_.processes += g.processes;
      other_.gauges.add(g.gauges);
      other_.oldest_start_ns = std::min(other_.oldest_start_ns, g.oldest_start_ns);
    }
  }
  other_.own.add(other_.pending);
  if (other_.processes > 0 || other_.pending.any()) {
    other_used_ = true;
    other_.last_active_ns = clock_ns;
  }
  drop_quiet(clock_ns);
  build_series();
}

void GroupTable::choose_top() {
  if (config_.top == 0) {
    for (auto& g : groups_) g.top = g.key != kOtherGroup;
    return;
  }
  order_.clear();
  for (uint32_t i = 0; i < groups_.size(); ++i) {
    if (groups_[i].key != kOtherGroup) order_.push_back(i);
  }
  auto rank = [&](const GroupState& g) { return g.top ? g.score * kIncumbentBonus : g.score; };
  size_t n = std::min(config_.top, order_.size());
  std::partial_sort(order_.begin(), order_.begin() + static_cast<ptrdiff_t>(n), order_.end(),
                    [&](uint32_t a, uint32_t b) {
                      const GroupState& ga = groups_[a];
                      const GroupState& gb = groups_[b];
                      if (rank(ga) != rank(gb)) return rank(ga) > rank(gb);
                      if (ga.cpu_total != gb.cpu_total) return ga.cpu_total > gb.cpu_total;
                      return ga.key < gb.key;
                    });
  for (auto& g : groups_) g.top = false;
  for (size_t k = 0; k < n; ++k) groups_[order_[k]].top = true;
}

void GroupTable::drop_quiet(uint64_t clock_ns) {
  auto quiet = [&](const GroupState& g) {
    return g.processes == 0 && clock_ns - g.last_active_ns >= config_.drop_after_ns;
  };
  if (other_used_ && quiet(other_)) {
    other_.own = Counters{};
    other_used_ = false;
  }
  if (std::none_of(groups_.begin(), groups_.end(), quiet)) return;
  // Quiet groups have no live instance; an instance only remembered as
  // missing may still point at one, and goes with it.
  std::vector<uint32_t> moved(groups_.size(), UINT32_MAX);
  uint32_t kept = 0;
  for (uint32_t i = 0; i < groups_.size(); ++i) {
    if (quiet(groups_[i])) continue;
    moved[i] = kept;
    if (kept != i) groups_[kept] = std::move(groups_[i]);
    ++kept;
  }
  groups_.resize(kept);
  std::erase_if(instances_, [&](const Instance& inst) {
    return inst.group != kNoGroup && moved[inst.group] == UINT32_MAX;
  });
  for (auto& inst : instances_) {
    if (inst.group != kNoGroup) inst.group = moved[inst.group];
  }
  index_.clear();
  for (uint32_t i = 0; i < groups_.size(); ++i) index_.emplace(groups_[i].key, i);
}

void GroupTable::build_series() {
  series_.clear();
  for (const auto& [key, id] : index_) {
    const GroupState& g = groups_[id];
    if (g.top) series_.push_back({g.key, &g.own, g.processes, &g.gauges, g.oldest_start_ns});
  }
  if (other_used_)
    series_.push_back(
        {other_.key, &other_.own, other_.processes, &other_.gauges, other_.oldest_start_ns});
}

}  // namespace tavo::cli::exporter
