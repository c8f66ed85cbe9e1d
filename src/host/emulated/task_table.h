// The table behind task handles: a 32-bit handle is a slot and a generation.
// A handle names one process instance and is shared by every caller that asks
// for that instance, so a listing that runs every second over the same
// processes hands out the same values and uses up none. No descriptor is held
// per handle.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "host/host.h"
#include "host/process_source.h"

namespace tavo::host::emulated {

// Who a handle names: a process instance.
using TaskIdentity = ProcessInstance;

// Rules:
//  - A slot is free, live (references > 0), dormant (no reference, still bound
//    to its identity) or retired. Only live handles look up; a released handle
//    is an error even while its slot is dormant.
//  - insert() of an identity bound to a live or dormant slot returns that
//    slot's handle and takes a reference; release() drops one. A caller that
//    releases one handle twice drops another caller's reference: each insert
//    is matched by exactly one release.
//  - One exception keeps a query's handle its own: an `own` insert while the
//    identity's slot is held by another `own` insert alone gets a new slot,
//    which becomes the identity's slot; the older one is freed when released.
//  - A dormant slot is freed (its generation advanced, its binding dropped)
//    when its pid is inserted with another identity; at a begin_listing() when
//    it was not inserted since the previous begin_listing(); when more slots
//    are dormant than the allowance below (oldest first); or when a new
//    identity finds no free slot.
//  - Dormant allowance: dormant_reserve plus the number of slots that listing
//    inserts (`own` false) reached since the last two begin_listing() calls.
//    A steady listing thus keeps all its slots, while callers that never list
//    keep at most dormant_reserve.
//  - A freed slot is reused oldest first; a slot whose generations are all
//    used is retired for good, so no handle value ever names two instances.
class TaskTable {
 public:
  // pid_max is at most 2^22, so pids stop at 2^22 - 1, and kernel threads,
  // which get no handle, hold some of them: 22 slot bits cover every process
  // a machine can run, plus the pid-0 handle. The 10 generation bits left give
  // 2^32 instances over the table's life; sharing means a new one is used only
  // for a process never handed out before, or after its slot was freed.
  static constexpr uint32_t kSlotBits = 22;
  static constexpr uint32_t kGenerationBits = 32 - kSlotBits;
  // One slot short of the bits' room, so that no handle is all ones.
  static constexpr uint32_t kMaxSlots = (1u << kSlotBits) - 2;
  // Generation 0 is never issued: the backend's fixed handles (host,
  // processor set) live there.
  static constexpr uint32_t kMaxGeneration = (1u << kGenerationBits) - 1;
  // More processes than most machines run, for callers that never list; at
  // most a few MiB of slots and index.
  static constexpr size_t kDormantReserve = size_t{1} << 16;

  struct Limits {
    uint32_t max_slots = kMaxSlots;  // clamped to kMaxSlots
    size_t dormant_reserve = kDormantReserve;
  };

  TaskTable();
  explicit TaskTable(Limits limits);
  TaskTable(const TaskTable&) = delete;
  TaskTable& operator=(const TaskTable&) = delete;

  // The handle for `id` with one more reference, or kNullPort when no slot is
  // left or memory runs out; the table is unchanged then. `own` marks a
  // handle made for one caller's query (task_for_pid) rather than for a
  // listing.
  port_t insert(const TaskIdentity& id, bool own = false);
  // The identity behind a live handle; false for a released, stale or foreign
  // one. *own is true while the handle is held by one `own` insert alone.
  bool lookup(port_t handle, TaskIdentity* id, bool* own = nullptr) const;
  // Drops one reference; an unknown or released handle does nothing. True
  // when this was the last reference and an `own` insert took one since the
  // handle went live; *id is then its identity.
  bool release(port_t handle, TaskIdentity* id = nullptr);
  // Called by a listing once per pass, before its inserts: frees every
  // dormant slot not inserted since the previous call.
  void begin_listing();

  // Handles with at least one reference (for tests and leak checks).
  size_t live() const;
  // Dormant slots (for tests).
  size_t dormant() const;

 private:
  enum class State : uint8_t { kFree, kLive, kDormant, kRetired };
  struct Slot {
    TaskIdentity id;
    uint32_t refs = 0;
    // Links of the free or a dormant list: slot index + 1, 0 ends.
    uint32_t prev = 0;
    uint32_t next = 0;
    uint32_t inserted_epoch = 0;  // listing epoch of the last insert
    uint32_t listed_epoch = 0;    // listing epoch of the last listing insert
    uint16_t generation = 1;
    State state = State::kFree;
    bool own : 1 = false;       // held by one own insert alone
    bool own_seen : 1 = false;  // an own insert took a reference while live
    bool indexed : 1 = false;   // the identity's slot; unindexed ones are freed at release
  };
  struct List {
    uint32_t head = 0;
    uint32_t tail = 0;
    size_t size = 0;
  };

  bool decode_locked(port_t handle, uint32_t* index) const;
  port_t encode_locked(uint32_t index) const;
  uint32_t find_locked(const TaskIdentity& id);
  bool take_slot_locked(uint32_t* index);
  bool reserve_index_locked();
  void index_insert_locked(uint32_t index);
  void index_erase_locked(uint32_t index);
  size_t home_locked(int32_t pid) const;
  void stamp_locked(Slot& s, bool own);
  void free_slot_locked(uint32_t index);
  void trim_dormant_locked();
  List& dormant_list_locked(const Slot& s);
  void push_back_locked(List& list, uint32_t index);
  void unlink_locked(List& list, uint32_t index);

  const uint32_t max_slots_;
  const size_t dormant_reserve_;

  mutable std::mutex mu_;
  std::vector<Slot> slots_;
  // By-identity index: open addressing keyed by pid, linear probing, entries
  // slot index + 1. It and slots_ only grow, so once warm an insert allocates
  // nothing; a reserved std::unordered_map would still allocate a node per
  // insert. Load stays at most one half.
  std::vector<uint32_t> index_;
  size_t indexed_ = 0;
  List free_;
  // Dormant slots inserted in the current listing epoch, and older ones: the
  // next begin_listing() frees the older ones and turns current into older.
  List dormant_current_;
  List dormant_older_;
  uint32_t epoch_ = 1;
  size_t listed_current_ = 0;
  size_t listed_previous_ = 0;
  size_t live_ = 0;
};

}  // namespace tavo::host::emulated
