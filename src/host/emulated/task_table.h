// The table behind task handles: a 32-bit handle is a slot and a generation,
// so a released handle, or one of a slot since reused, is told apart from the
// live one. No descriptor is held per handle.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "host/host.h"
#include "host/process_source.h"

namespace tavo::host::emulated {

// Who a handle names: a process instance.
using TaskIdentity = ProcessInstance;

class TaskTable {
 public:
  // Handles whose generation part is 0 are never issued for tasks: the
  // backend's fixed handles (host, processor set) live there.
  static constexpr uint32_t kSlotBits = 18;
  static constexpr uint32_t kMaxSlots = (1u << kSlotBits) - 2;

  TaskTable() = default;
  TaskTable(const TaskTable&) = delete;
  TaskTable& operator=(const TaskTable&) = delete;

  // A new handle for `id`, or kNullPort when the table is full or cannot grow.
  // `own` marks a handle made for one caller's query (task_for_pid) rather
  // than for a listing.
  port_t insert(const TaskIdentity& id, bool own = false);
  // The identity behind a live handle; false for a released, stale or foreign one.
  bool lookup(port_t handle, TaskIdentity* id, bool* own = nullptr) const;
  // Frees the slot; a second release, or an unknown handle, does nothing.
  // True when a live handle marked `own` was freed; *id is then its identity.
  bool release(port_t handle, TaskIdentity* id = nullptr);
  // Handles in use (for tests and leak checks).
  size_t live() const;

 private:
  struct Slot {
    TaskIdentity id;
    uint32_t generation = 1;
    uint32_t next_free = 0;  // slot index + 1; 0 ends the list
    bool in_use = false;
    bool own = false;
  };
  bool decode_locked(port_t handle, uint32_t* index) const;

  mutable std::mutex mu_;
  std::vector<Slot> slots_;
  // Freed slots are reused oldest first, so that a slot's generation turns
  // over as slowly as the table's size allows.
  uint32_t free_head_ = 0;
  uint32_t free_tail_ = 0;
  size_t live_ = 0;
};

}  // namespace tavo::host::emulated
