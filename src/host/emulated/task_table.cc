#include "host/emulated/task_table.h"

#include <new>

namespace tavo::host::emulated {
namespace {

constexpr uint32_t kGenerationMask = (1u << (32 - TaskTable::kSlotBits)) - 1;

port_t encode(uint32_t index, uint32_t generation) {
  return (generation << TaskTable::kSlotBits) | (index + 1);
}

}  // namespace

port_t TaskTable::insert(const TaskIdentity& id, bool own) {
  std::lock_guard<std::mutex> lock(mu_);
  uint32_t index;
  if (free_head_ != 0) {
    index = free_head_ - 1;
    free_head_ = slots_[index].next_free;
    if (free_head_ == 0) free_tail_ = 0;
  } else {
    if (slots_.size() >= kMaxSlots) return kNullPort;
    try {
      slots_.emplace_back();
    } catch (const std::bad_alloc&) {
      return kNullPort;
    }
    index = static_cast<uint32_t>(slots_.size() - 1);
  }
  Slot& s = slots_[index];
  s.id = id;
  s.in_use = true;
  s.own = own;
  s.next_free = 0;
  ++live_;
  return encode(index, s.generation);
}

bool TaskTable::decode_locked(port_t handle, uint32_t* index) const {
  uint32_t low = handle & ((1u << kSlotBits) - 1);
  uint32_t generation = handle >> kSlotBits;
  if (low == 0 || generation == 0 || low > slots_.size()) return false;
  const Slot& s = slots_[low - 1];
  if (!s.in_use || s.generation != generation) return false;
  *index = low - 1;
  return true;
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
  const bool own = s.own;
  if (own && id != nullptr) *id = s.id;
  s.own = false;
  s.in_use = false;
  s.generation = (s.generation & kGenerationMask) + 1;
  if (s.generation > kGenerationMask) s.generation = 1;
  s.next_free = 0;
  if (free_tail_ != 0) {
    slots_[free_tail_ - 1].next_free = index + 1;
  } else {
    free_head_ = index + 1;
  }
  free_tail_ = index + 1;
  --live_;
  return own;
}

size_t TaskTable::live() const {
  std::lock_guard<std::mutex> lock(mu_);
  return live_;
}

}  // namespace tavo::host::emulated
