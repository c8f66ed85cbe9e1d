#include "host/linux/process/cputime_floors.h"

#include <algorithm>

#include "host/linux/pid_slot.h"

namespace tavo::host::linux_backend {
namespace {

constexpr size_t kMinSlots = 256;

}  // namespace

CputimeFloors::CputimeFloors() {
  reset(table_, 0);
  reset(next_, 0);
}

CputimeFloors::Entry* CputimeFloors::slot_for(Table& t, int32_t pid) {
  const size_t mask = t.size() - 1;
  for (size_t i = pid_slot(pid, mask);; i = (i + 1) & mask) {
    if (!t[i].used || t[i].instance.pid == pid) return &t[i];
  }
}

void CputimeFloors::reset(Table& t, size_t entries) {
  const size_t want = pid_table_slots(entries, kMinSlots);
  if (t.size() < want) {
    t.assign(want, Entry{});
  } else {
    for (Entry& e : t) e.used = false;
  }
}

void CputimeFloors::split(const ProcessInstance& p, const CputimeRaw& raw, uint64_t pass,
                          uint64_t* user_ns, uint64_t* system_ns) {
  std::lock_guard<std::mutex> lock(mu_);
  if ((size_ + 1) * 2 + 2 > table_.size()) {
    reset(next_, size_ + 1);
    for (const Entry& e : table_) {
      if (e.used) *slot_for(next_, e.instance.pid) = e;
    }
    table_.swap(next_);
  }
  Entry* e = slot_for(table_, p.pid);
  const bool known = e->used && same_process(e->instance, p);
  CputimeRaw floored = raw;
  if (known) {
    const uint64_t u = std::max(e->user_ns, raw.prev_utime_ns);
    const uint64_t s = std::max(e->system_ns, raw.prev_stime_ns);
    // /proc's answer where it fits beside ours; ours alone otherwise, since
    // the sum may not pass the exact total.
    if (s <= raw.runtime_ns && u <= raw.runtime_ns - s) {
      floored.prev_utime_ns = u;
      floored.prev_stime_ns = s;
    } else {
      floored.prev_utime_ns = e->user_ns;
      floored.prev_stime_ns = e->system_ns;
    }
  }
  split_cputime(floored, user_ns, system_ns);
  if (!e->used) ++size_;
  e->used = true;
  e->instance = p;
  e->user_ns = *user_ns;
  e->system_ns = *system_ns;
  e->pass = pass;
}

void CputimeFloors::sweep(uint64_t pass) {
  std::lock_guard<std::mutex> lock(mu_);
  size_t keep = 0;
  for (const Entry& e : table_) keep += e.used && e.pass == pass;
  reset(next_, keep);
  for (const Entry& e : table_) {
    if (e.used && e.pass == pass) *slot_for(next_, e.instance.pid) = e;
  }
  table_.swap(next_);
  size_ = keep;
}

size_t CputimeFloors::size() const {
  std::lock_guard<std::mutex> lock(mu_);
  return size_;
}

}  // namespace tavo::host::linux_backend
