#include "host/linux/energy/energy_attribution.h"

#include <algorithm>

#include "host/linux/pid_slot.h"
#include "host/linux/proc_parse.h"

namespace tavo::host::linux_backend {
namespace {

constexpr size_t kMinSlots = 64;

}  // namespace

uint64_t EnergyAttribution::since(const MachineReading& m, const Entry& e) {
  return m.cpu_ns > e.base_cpu ? m.cpu_ns - e.base_cpu : 0;
}

EnergyAttribution::EnergyAttribution() {
  reserve(table_, 0);
  reserve(next_, 0);
}

// Open addressing with linear probing, kept at most half full, so that a
// probe always meets an empty slot.
EnergyAttribution::Entry* EnergyAttribution::find(Table& t, int32_t pid) {
  Entry* e = slot_for(t, pid);
  return e->id.pid == pid ? e : nullptr;
}

EnergyAttribution::Entry* EnergyAttribution::slot_for(Table& t, int32_t pid) {
  const size_t mask = t.size() - 1;
  for (size_t i = pid_slot(pid, mask);; i = (i + 1) & mask) {
    if (t[i].id.pid == pid || t[i].id.pid == 0) return &t[i];
  }
}

void EnergyAttribution::reserve(Table& t, size_t entries) {
  const size_t want = pid_table_slots(entries, kMinSlots);
  if (t.size() < want) {
    t.assign(want, Entry{});
  } else {
    for (Entry& e : t) e.id.pid = 0;
  }
}

void EnergyAttribution::note_reading(const MachineReading& m) {
  if (!started_) {
    started_ = true;
    first_energy_ = m.energy_nj;
  }
  ++reading_;
}

void EnergyAttribution::start(Entry* e, const ProcessInstance& id, uint64_t cpu_ns,
                              const MachineReading& m) {
  *e = Entry{};
  e->id = id;
  e->cpu_ns = cpu_ns;
  e->base_energy = m.energy_nj;
  e->base_cpu = m.cpu_ns;
  e->base_reading = reading_;
  e->touched = reading_;
}

void EnergyAttribution::advance(Entry* e, uint64_t cpu_ns, uint64_t cpu_total,
                                const MachineReading& m, bool in_pass_step) {
  e->touched = reading_;
  if (cpu_total == 0) {
    // No CPU time passed. A pass's interval is settled with the pass (the
    // kernel takes its energy): carried on, it would be given out a second
    // time with the next. A single reading waits for the next one.
    if (in_pass_step) {
      e->last_share = 0;
      e->cpu_ns = cpu_ns;
      e->base_energy = m.energy_nj;
      e->base_cpu = m.cpu_ns;
      e->base_reading = reading_;
    }
    return;
  }
  const uint64_t energy = m.energy_nj - e->base_energy;
  // A reading older than the figure's own (a pass that stands at its middle
  // while a single read came later): nothing to add yet.
  if (static_cast<int64_t>(energy) < 0 || m.cpu_ns < e->base_cpu) return;
  const uint64_t grew = std::min(cpu_ns >= e->cpu_ns ? cpu_ns - e->cpu_ns : 0, cpu_total);
  const auto share =
      static_cast<uint64_t>(static_cast<unsigned __int128>(energy) * grew / cpu_total);
  e->energy_nj += share;
  e->last_share = share;
  attributed_ += share;
  e->cpu_ns = cpu_ns;
  e->base_energy = m.energy_nj;
  e->base_cpu = m.cpu_ns;
  e->base_reading = reading_;
}

void EnergyAttribution::pass(const MachineReading& m, ProcessListing* listing,
                             std::vector<ExitedTask>* exits) {
  note_reading(m);
  const auto& ids = listing->instances;
  const size_t n = ids.size();
  auto cpu_of = [&](size_t i) {
    const ProcessCounters& c = listing->counters[i];
    return saturating_add(c.user_ns, c.system_ns);
  };
  auto same = [&](const Entry* e, size_t i) {
    return e != nullptr && same_process(e->id, ids[i]);
  };
  auto in_step = [&](const Entry* e) {
    return have_pass_ && e->base_reading == last_pass_reading_;
  };

  // Those whose figures stand at the last pass share one interval: the CPU
  // time they grew by together is not allowed to exceed the machine's, which
  // per-process and per-CPU accounting can briefly disagree on.
  const uint64_t step_cpu =
      have_pass_ && m.cpu_ns > last_pass_.cpu_ns ? m.cpu_ns - last_pass_.cpu_ns : 0;
  uint64_t step_grew = 0;
  const size_t k = exits != nullptr ? exits->size() : 0;
  auto exit_cpu = [&](size_t x) {
    return saturating_add((*exits)[x].user_ns, (*exits)[x].system_ns);
  };
  exit_order_.resize(k);
  exit_listed_.assign(k, 0);
  for (size_t x = 0; x < k; ++x) exit_order_[x] = x;
  std::sort(exit_order_.begin(), exit_order_.end(),
            [&](size_t a, size_t b) { return (*exits)[a].pid < (*exits)[b].pid; });
  auto exit_of = [&](int32_t pid) {
    return std::lower_bound(exit_order_.begin(), exit_order_.end(), pid,
                            [&](size_t x, int32_t p) { return (*exits)[x].pid < p; });
  };
  for (size_t i = 0; i < n && k > 0; ++i) {
    for (auto it = exit_of(ids[i].pid); it != exit_order_.end() && (*exits)[*it].pid == ids[i].pid;
         ++it)
      exit_listed_[*it] = 1;
  }
  // Exits the listing no longer holds grew in the interval as well: from
  // their last reading, or wholly when never read.
  for (size_t x = 0; x < k && have_pass_; ++x) {
    if (exit_listed_[x]) continue;
    const Entry* e = find(table_, (*exits)[x].pid);
    if (e == nullptr) {
      step_grew = saturating_add(step_grew, exit_cpu(x));
    } else if (in_step(e)) {
      const uint64_t cpu = exit_cpu(x);
      step_grew = saturating_add(step_grew, cpu >= e->cpu_ns ? cpu - e->cpu_ns : 0);
    }
  }
  for (size_t i = 0; i < n; ++i) {
    if (listing->results[i] != kSuccess) continue;
    const Entry* e = find(table_, ids[i].pid);
    if (same(e, i) && in_step(e)) {
      const uint64_t cpu = cpu_of(i);
      step_grew = saturating_add(step_grew, cpu >= e->cpu_ns ? cpu - e->cpu_ns : 0);
    }
  }
  // Within one tick of /proc/stat the machine's time may not move while the
  // processes' own (nanosecond) times do: they share the interval's energy
  // among themselves. An interval in which nothing grew is the kernel's.
  const uint64_t step_total = std::max(step_cpu, step_grew);

  reserve(next_, n);
  size_t kept = 0;
  for (size_t i = 0; i < n; ++i) {
    if (ids[i].pid <= 0) continue;
    Entry* old = find(table_, ids[i].pid);
    const bool known = same(old, i);
    Entry* e = slot_for(next_, ids[i].pid);
    if (e->id.pid == 0) ++kept;
    if (listing->results[i] != kSuccess) {
      if (known) {
        *e = *old;
      } else if (e->id.pid == 0) {
        --kept;
      }
      continue;
    }
    const uint64_t cpu = cpu_of(i);
    if (known) {
      *e = *old;
      if (e->id.inode == 0) e->id.inode = ids[i].inode;
      const bool step = in_step(old);
      advance(e, cpu, step ? step_total : since(m, *old), m, step);
    } else {
      start(e, ids[i], cpu, m);
    }
    listing->counters[i].energy_nj = e->energy_nj;
  }
  table_.swap(next_);
  size_ = kept;
  // next_ holds the table before this pass until the next one.
  for (size_t x = 0; x < k; ++x) {
    ExitedTask& ex = (*exits)[x];
    if (ex.pid <= 0) continue;
    if (exit_listed_[x]) {
      const Entry* e = find(table_, ex.pid);
      ex.energy_nj = e != nullptr ? e->energy_nj : 0;
      continue;
    }
    if (!have_pass_) continue;  // nothing counted yet: the kernel's
    Entry gone;
    if (const Entry* e = find(next_, ex.pid)) {
      gone = *e;
    } else {
      gone.cpu_ns = 0;
      gone.base_energy = last_pass_.energy_nj;
      gone.base_cpu = last_pass_.cpu_ns;
      gone.base_reading = last_pass_reading_;
    }
    const bool step = in_step(&gone);
    advance(&gone, exit_cpu(x), step ? step_total : since(m, gone), m, step);
    ex.energy_nj = gone.energy_nj;
  }
  have_pass_ = true;
  last_pass_ = m;
  last_pass_reading_ = reading_;
  listing->energy_pass = reading_;
  if (listing->kernel_result == kSuccess) listing->kernel.energy_nj = kernel(m);
}

void EnergyAttribution::settle(ProcessListing* listing, const std::vector<uint8_t>& delivered) {
  if (!have_pass_ || listing->energy_pass != last_pass_reading_) return;
  const size_t n = std::min(listing->instances.size(), delivered.size());
  bool moved = false;
  for (size_t i = 0; i < n; ++i) {
    if (delivered[i] != 0 || listing->results[i] != kSuccess) continue;
    Entry* e = find(table_, listing->instances[i].pid);
    if (e == nullptr || !same_process(e->id, listing->instances[i]) ||
        e->base_reading != last_pass_reading_ || e->last_share == 0)
      continue;
    e->energy_nj -= e->last_share;
    attributed_ -= e->last_share;
    listing->counters[i].energy_nj = e->energy_nj;
    e->last_share = 0;
    moved = true;
  }
  if (moved && listing->kernel_result == kSuccess) listing->kernel.energy_nj = kernel(last_pass_);
}

void EnergyAttribution::make_room() {
  if ((size_ + 1) * 2 + 2 <= table_.size()) return;
  size_t keep = 0;
  for (const Entry& e : table_) keep += e.id.pid != 0 && e.touched >= trim_mark_;
  reserve(next_, keep + 1);
  for (const Entry& e : table_) {
    if (e.id.pid != 0 && e.touched >= trim_mark_) *slot_for(next_, e.id.pid) = e;
  }
  table_.swap(next_);
  size_ = keep;
  trim_mark_ = reading_;
}

uint64_t EnergyAttribution::single(const ProcessInstance& id, uint64_t cpu_ns,
                                   const MachineReading& m) {
  note_reading(m);
  if (id.pid <= 0) return 0;
  Entry* e = find(table_, id.pid);
  if (e != nullptr && same_process(e->id, id)) {
    if (e->id.inode == 0) e->id.inode = id.inode;  // a walk may leave it out
    advance(e, cpu_ns, since(m, *e), m, false);
    return e->energy_nj;
  }
  if (e == nullptr) {
    make_room();
    e = slot_for(table_, id.pid);
    ++size_;
  }
  start(e, id, cpu_ns, m);
  return 0;
}

uint64_t EnergyAttribution::kernel(const MachineReading& m) {
  if (!started_) note_reading(m);
  const uint64_t left = (m.energy_nj - first_energy_) - attributed_;
  const uint64_t step = left - kernel_;
  // Shares given out ahead of the machine's total (a reading taken between
  // two others) would make the rest go down: it waits instead.
  if (static_cast<int64_t>(step) > 0) kernel_ += step;
  return kernel_;
}

}  // namespace tavo::host::linux_backend

namespace tavo::host::linux_backend {

void EnergyAttribution::hold(ProcessListing* listing) {
  for (size_t i = 0; i < listing->instances.size(); ++i) {
    if (listing->results[i] == kSuccess)
      listing->counters[i].energy_nj = held(listing->instances[i]);
  }
  if (listing->kernel_result == kSuccess) listing->kernel.energy_nj = kernel_;
}

uint64_t EnergyAttribution::held(const ProcessInstance& id) {
  if (id.pid <= 0) return 0;
  const Entry* e = find(table_, id.pid);
  return e != nullptr && same_process(e->id, id) ? e->energy_nj : 0;
}

}  // namespace tavo::host::linux_backend
