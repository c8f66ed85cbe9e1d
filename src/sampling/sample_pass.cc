#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "netusage/network_group.h"
#include "sampling/diagnostics.h"
#include "sampling/exit_journal.h"
#include "sampling/extra_table.h"
#include "sampling/host_failure.h"
#include "sampling/port_table.h"
#include "sampling/sample_one.h"
#include "sampling/sample_set.h"

namespace tavo::sampling {
namespace {

// A caller can go on from a failed growth: the set keeps what it had
// until both new arrays exist, and the pass fails with ENOMEM.
[[noreturn]] void malloc_failed(Context& ctx) {
  static constexpr char kText[] = "malloc failed\n";
  write_diagnostic(ctx, kText, sizeof kText - 1);
  throw std::bad_alloc();
}

void grow_records(Context& ctx, tavo_samples* set, int32_t total) {
  auto* tasks = static_cast<tavo_task_sample*>(
      std::malloc(static_cast<size_t>(total) * sizeof(tavo_task_sample)));
  if (tasks == nullptr) malloc_failed(ctx);
  const bool had_table = set->task_ports != nullptr;
  uint32_t* table = nullptr;
  if (had_table) {
    table = port_table_new(total);
    if (table == nullptr) {
      std::free(tasks);
      malloc_failed(ctx);
    }
  }
  std::free(set->tasks);
  set->tasks = tasks;
  if (had_table) {
    if (set->max_tasks != 0) port_table_free(set->task_ports);
    set->task_ports = table;
  }
  set->max_tasks = total;
}

// Copy and difference grow the records but not the table: catch up here so
// that no handle is stored past the table's end.
void grow_port_table(Context& ctx, tavo_samples* set, int32_t total) {
  uint32_t* table = port_table_new(total);
  if (table == nullptr) malloc_failed(ctx);
  port_table_free(set->task_ports);
  set->task_ports = table;
}

}  // namespace

int compare_samples_by_pid(const void* a, const void* b) {
  int32_t pa = static_cast<const tavo_task_sample*>(a)->pid;
  int32_t pb = static_cast<const tavo_task_sample*>(b)->pid;
  if (pa == pb) return 0;
  if (pa == -1) return 1;
  if (pb == -1) return -1;
  return static_cast<int32_t>(static_cast<uint32_t>(pa) - static_cast<uint32_t>(pb));
}

namespace {

// The pass's task lists, and how many handles of each the pass has taken (put
// in the port table or released). A pass that ends early on an exception
// releases the rest here and leaves nothing held.
class TaskLists {
 public:
  explicit TaskLists(host::Host& host) : host_(host) {}
  ~TaskLists() {
    for (uint32_t i = 0; i < kMaxProcessorSets; ++i) {
      if (!held_[i]) continue;
      for (uint32_t k = taken_[i]; k < counts_[i]; ++k) host_.port_deallocate(lists_[i][k]);
      release(i);
    }
  }
  TaskLists(const TaskLists&) = delete;
  TaskLists& operator=(const TaskLists&) = delete;

  host::kern_return_t obtain(uint32_t i, host::port_t pset) {
    host::kern_return_t kr = host_.processor_set_tasks(pset, &lists_[i], &counts_[i]);
    held_[i] = kr == host::kSuccess;
    return kr;
  }
  uint32_t count(uint32_t i) const { return counts_[i]; }
  host::port_t port(uint32_t i, uint32_t k) const { return lists_[i][k]; }
  // The handle is the pass's to store or release from now on.
  void take(uint32_t i, uint32_t k) { taken_[i] = k + 1; }
  void release(uint32_t i) {
    host_.vm_deallocate(lists_[i], static_cast<size_t>(counts_[i]) * sizeof(host::port_t));
    held_[i] = false;
  }

 private:
  host::Host& host_;
  host::port_t* lists_[kMaxProcessorSets] = {};
  uint32_t counts_[kMaxProcessorSets] = {};
  uint32_t taken_[kMaxProcessorSets] = {};
  bool held_[kMaxProcessorSets] = {};
};

int32_t sample_pass(Context& ctx, tavo_samples* set) {
  host::Host& host = ctx.host;
  const ProcessorSetState& ps = ctx.pset;
  const uint64_t flags = set->flags;
  const uint64_t pass = ctx.reported.begin_pass();
  TaskLists lists(host);
  uint64_t listed = 0;
  for (uint32_t i = 0; i < ps.count; ++i) {
    host::kern_return_t kr = lists.obtain(i, ps.priv[i]);
    if (kr != host::kSuccess) {
      // The pass fails, not the caller: the next one may list them again.
      diagnostic(ctx, "Error in processor_set_tasks(): %s\n", host.error_string(kr));
      throw_host_failure(kr);
    }
    listed += lists.count(i);
  }
  // More tasks than a record count can hold cannot be stored in any array.
  if (listed > static_cast<uint64_t>(INT32_MAX / static_cast<int32_t>(sizeof(tavo_task_sample))))
    malloc_failed(ctx);
  int32_t total = static_cast<int32_t>(listed);

  if (set->max_tasks < total) {
    grow_records(ctx, set, total);
  } else if (set->task_ports != nullptr && port_table_capacity(set) < total) {
    grow_port_table(ctx, set, total);
  }

  try {
    extras_reserve(set, total);
  } catch (const std::bad_alloc&) {
    malloc_failed(ctx);
  }
  tavo_task_extra* const extras = extras_of(set);

  const uint64_t timestamp = host.absolute_time();
  const uint64_t task_flags =
      flags & ~static_cast<uint64_t>(TAVO_SAMPLE_NETWORK | TAVO_SAMPLE_EXITS);
  int32_t slot = 0;
  for (uint32_t i = 0; i < ps.count; ++i) {
    for (uint32_t k = 0; k < lists.count(i); ++k) {
      host::port_t port = lists.port(i, k);
      tavo_task_sample* record = &set->tasks[slot];
      tavo_task_extra* extra = extras != nullptr ? &extras[slot] : nullptr;
      bool sampled =
          sample_task(ctx, port, record, timestamp, task_flags, &ctx.reported, nullptr, extra) >= 0;
      lists.take(i, k);
      if (sampled) {
        if (set->task_ports != nullptr) {
          set->task_ports[slot] = port;
          record->task_port = &set->task_ports[slot];
        } else {
          host.port_deallocate(port);
        }
        ++slot;
      } else {
        record->pid = -1;
        --total;
        host.port_deallocate(port);
      }
    }
    lists.release(i);
  }

  ctx.reported.end_pass(pass);
  std::qsort(set->tasks, static_cast<size_t>(total), sizeof(tavo_task_sample),
             compare_samples_by_pid);
  // Pids are unique within a pass: sorted alike, the two stay index for index.
  if (extras != nullptr)
    std::qsort(extras, static_cast<size_t>(total), sizeof(tavo_task_extra), compare_extras_by_pid);
  if (flags & TAVO_SAMPLE_NETWORK) netusage::merge_step(ctx, set->tasks, total);
  if (flags & TAVO_SAMPLE_EXITS) {
    if (ExitJournal* journal = exit_journal(ctx, false))
      journal->pass(set, set->tasks, total, timestamp, flags,
                    (flags & TAVO_SAMPLE_NETWORK) ? ctx.tracker.get() : nullptr);
  }
  set->num_tasks = total;
  return total;
}

}  // namespace

int32_t samples_sample(Context& ctx, tavo_samples* set) {
  try {
    return sample_pass(ctx, set);
  } catch (...) {
    // Its records are half rewritten: a set whose pass ended early holds none.
    set->num_tasks = 0;
    throw;
  }
}

}  // namespace tavo::sampling
