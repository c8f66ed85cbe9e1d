#include "host/emulated/task_table.h"

#include <algorithm>
#include <limits>
#include <new>

namespace tavo::host::emulated {
namespace {

constexpr uint32_t kSlotMask = (1u << TaskTable::kSlotBits) - 1;
constexpr size_t kMinIndex = 64;

}  // namespace

TaskTable::TaskTable() : TaskTable(Limits{}) {}

TaskTable::TaskTable(Limits limits)
    : max_slots_(std::min(limits.max_slots, kMaxSlots)), dormant_reserve_(limits.dormant_reserve) {}

port_t TaskTable::encode_locked(uint32_t index) const {
  return (static_cast<uint32_t>(slots_[index].generation) << kSlotBits) | (index + 1);
}

bool TaskTable::decode_locked(port_t handle, uint32_t* index) const {
  const uint32_t low = handle & kSlotMask;
  const uint32_t generation = handle >> kSlotBits;
  if (low == 0 || generation == 0 || low > slots_.size()) return false;
  const Slot& s = slots_[low - 1];
  if (s.state != State::kLive || s.generation != generation) return false;
  *index = low - 1;
  return true;
}

// --- lists ------------------------------------------------------------------------

void TaskTable::push_back_locked(List& list, uint32_t index) {
  Slot& s = slots_[index];
  s.prev = list.tail;
  s.next = 0;
  if (list.tail != 0) {
    slots_[list.tail - 1].next = index + 1;
  } else {
    list.head = index + 1;
  }
  list.tail = index + 1;
  ++list.size;
}

void TaskTable::unlink_locked(List& list, uint32_t index) {
  Slot& s = slots_[index];
  if (s.prev != 0) {
    slots_[s.prev - 1].next = s.next;
  } else {
    list.head = s.next;
  }
  if (s.next != 0) {
    slots_[s.next - 1].prev = s.prev;
  } else {
    list.tail = s.prev;
  }
  s.prev = s.next = 0;
  --list.size;
}

// A dormant slot's list follows from its stamp, so that begin_listing() can
// turn the current list into the older one without touching its slots.
TaskTable::List& TaskTable::dormant_list_locked(const Slot& s) {
  return s.inserted_epoch == epoch_ ? dormant_current_ : dormant_older_;
}

// --- index ------------------------------------------------------------------------

size_t TaskTable::home_locked(int32_t pid) const {
  // Pids come in runs; the multiply spreads them over the buckets.
  uint32_t h = static_cast<uint32_t>(pid) * 0x9e3779b1u;
  h ^= h >> 15;
  return h & (index_.size() - 1);
}

bool TaskTable::reserve_index_locked() {
  if ((indexed_ + 1) * 2 <= index_.size()) return true;
  try {
    std::vector<uint32_t> old(std::max(kMinIndex, index_.size() * 2), 0);
    old.swap(index_);
    for (uint32_t e : old) {
      if (e == 0) continue;
      size_t i = home_locked(slots_[e - 1].id.pid);
      while (index_[i] != 0) i = (i + 1) & (index_.size() - 1);
      index_[i] = e;
    }
    return true;
  } catch (const std::bad_alloc&) {
    // A fuller index still works while one bucket stays empty.
    return indexed_ + 1 < index_.size();
  }
}

void TaskTable::index_insert_locked(uint32_t index) {
  size_t i = home_locked(slots_[index].id.pid);
  while (index_[i] != 0) i = (i + 1) & (index_.size() - 1);
  index_[i] = index + 1;
  slots_[index].indexed = true;
  ++indexed_;
}

void TaskTable::index_erase_locked(uint32_t index) {
  const size_t mask = index_.size() - 1;
  size_t hole = home_locked(slots_[index].id.pid);
  while (index_[hole] != index + 1) hole = (hole + 1) & mask;
  // Backward shift: no tombstones, so probes stay short however many
  // processes come and go.
  for (size_t j = (hole + 1) & mask; index_[j] != 0; j = (j + 1) & mask) {
    const size_t home = home_locked(slots_[index_[j] - 1].id.pid);
    const bool stays = hole <= j ? (hole < home && home <= j) : (hole < home || home <= j);
    if (stays) continue;
    index_[hole] = index_[j];
    hole = j;
  }
  index_[hole] = 0;
  slots_[index].indexed = false;
  --indexed_;
}

uint32_t TaskTable::find_locked(const TaskIdentity& id) {
  if (index_.empty()) return 0;
  const size_t mask = index_.size() - 1;
  uint32_t match = 0;
  size_t i = home_locked(id.pid);
  while (index_[i] != 0) {
    const uint32_t e = index_[i];
    const Slot& s = slots_[e - 1];
    if (s.id == id) {
      match = e;
    } else if (s.id.pid == id.pid && s.state == State::kDormant) {
      // Another process now holds the pid: that binding can never be asked
      // for again. Erasing shifts the run, so look again from the start.
      free_slot_locked(e - 1);
      i = home_locked(id.pid);
      continue;
    }
    i = (i + 1) & mask;
  }
  return match;
}

// --- slots ------------------------------------------------------------------------

bool TaskTable::take_slot_locked(uint32_t* index) {
  for (;;) {
    if (free_.head != 0) {
      *index = free_.head - 1;
      unlink_locked(free_, *index);
      return true;
    }
    if (slots_.size() < max_slots_) {
      try {
        slots_.emplace_back();
        *index = static_cast<uint32_t>(slots_.size() - 1);
        return true;
      } catch (const std::bad_alloc&) {
      }
    }
    // Out of room: the longest-dormant binding gives way to a process that
    // is asked for now.
    List& oldest = dormant_older_.head != 0 ? dormant_older_ : dormant_current_;
    if (oldest.head == 0) return false;
    free_slot_locked(oldest.head - 1);
  }
}

void TaskTable::free_slot_locked(uint32_t index) {
  Slot& s = slots_[index];
  if (s.state == State::kDormant) unlink_locked(dormant_list_locked(s), index);
  if (s.indexed) index_erase_locked(index);
  s.refs = 0;
  s.own = s.own_seen = false;
  // Never wrapped: a wrapped generation would make an old handle name a new
  // process.
  if (++s.generation > kMaxGeneration) {
    s.state = State::kRetired;
    return;
  }
  s.state = State::kFree;
  push_back_locked(free_, index);
}

void TaskTable::stamp_locked(Slot& s, bool own) {
  s.inserted_epoch = epoch_;
  if (!own && s.listed_epoch != epoch_) {
    s.listed_epoch = epoch_;
    ++listed_current_;
  }
}

void TaskTable::trim_dormant_locked() {
  const size_t allowance = dormant_reserve_ + listed_current_ + listed_previous_;
  while (dormant_current_.size + dormant_older_.size > allowance) {
    List& oldest = dormant_older_.head != 0 ? dormant_older_ : dormant_current_;
    free_slot_locked(oldest.head - 1);
  }
}

// --- interface ----------------------------------------------------------------------

port_t TaskTable::insert(const TaskIdentity& id, bool own) {
  std::lock_guard<std::mutex> lock(mu_);
  const uint32_t found = find_locked(id);
  if (found != 0) {
    const uint32_t index = found - 1;
    Slot& s = slots_[index];
    if (s.state == State::kDormant) {
      unlink_locked(dormant_list_locked(s), index);
      s.state = State::kLive;
      s.refs = 1;
      s.own = s.own_seen = own;
      ++live_;
      stamp_locked(s, own);
      return encode_locked(index);
    }
    // Two queries of one process keep apart: each pairs its own power and
    // wait readings through its handle.
    if (!(own && s.own)) {
      if (s.refs == std::numeric_limits<uint32_t>::max()) return kNullPort;
      ++s.refs;
      s.own = false;
      s.own_seen = s.own_seen || own;
      stamp_locked(s, own);
      return encode_locked(index);
    }
  }

  if (!reserve_index_locked()) return kNullPort;
  uint32_t index;
  if (!take_slot_locked(&index)) return kNullPort;
  // The older slot stays valid for its holder and is freed at its release.
  if (found != 0) index_erase_locked(found - 1);
  Slot& s = slots_[index];
  s.id = id;
  s.refs = 1;
  s.state = State::kLive;
  s.own = s.own_seen = own;
  s.inserted_epoch = s.listed_epoch = 0;
  index_insert_locked(index);
  ++live_;
  stamp_locked(s, own);
  return encode_locked(index);
}

bool TaskTable::lookup(port_t handle, TaskIdentity* id, bool* own) const {
  std::lock_guard<std::mutex> lock(mu_);
  uint32_t index;
  if (!decode_locked(handle, &index)) return false;
  *id = slots_[index].id;
  if (own != nullptr) *own = slots_[index].own;
  return true;
}

bool TaskTable::release(port_t handle, TaskIdentity* id) {
  std::lock_guard<std::mutex> lock(mu_);
  uint32_t index;
  if (!decode_locked(handle, &index)) return false;
  Slot& s = slots_[index];
  if (--s.refs != 0) return false;
  --live_;
  const bool own = s.own_seen;
  if (own && id != nullptr) *id = s.id;
  s.own = s.own_seen = false;
  if (!s.indexed) {
    free_slot_locked(index);
    return own;
  }
  s.state = State::kDormant;
  push_back_locked(dormant_list_locked(s), index);
  trim_dormant_locked();
  return own;
}

void TaskTable::begin_listing() {
  std::lock_guard<std::mutex> lock(mu_);
  while (dormant_older_.head != 0) free_slot_locked(dormant_older_.head - 1);
  // Every slot of the current list carries the epoch that ends here.
  dormant_older_ = dormant_current_;
  dormant_current_ = List{};
  if (++epoch_ == 0) epoch_ = 1;  // 0 is the stamp of a slot never inserted
  listed_previous_ = listed_current_;
  listed_current_ = 0;
  trim_dormant_locked();
}

size_t TaskTable::live() const {
  std::lock_guard<std::mutex> lock(mu_);
  return live_;
}

size_t TaskTable::dormant() const {
  std::lock_guard<std::mutex> lock(mu_);
  return dormant_current_.size + dormant_older_.size;
}

}  // namespace tavo::host::emulated
