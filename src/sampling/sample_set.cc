#include "sampling/sample_set.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "netusage/network_group.h"
#include "sampling/diagnostics.h"
#include "sampling/exit_journal.h"
#include "sampling/extra_table.h"
#include "sampling/port_table.h"

namespace tavo::sampling {

tavo_samples* samples_init(Context& ctx, uint64_t flags) {
  if (ctx.host.geteuid() != 0) {
    diagnostic(ctx, "tavo_samples_init: Must be run as root!\n");
    errno = EACCES;
    return nullptr;
  }
  auto* set = static_cast<tavo_samples*>(std::malloc(sizeof(tavo_samples)));
  if (set == nullptr) {
    errno = ENOMEM;
    return nullptr;
  }
  set->num_tasks = 0;
  set->max_tasks = 0;
  set->flags = flags;
  set->tasks = nullptr;
  set->task_ports = nullptr;
  set->extras = nullptr;
  try {
    if (flags & TAVO_SAMPLE_NETWORK) netusage::creation_step(ctx);
    processor_set_setup_once(ctx);
    if (flags & TAVO_SAMPLE_EXITS) {
      ExitJournal* journal = exit_journal(ctx, true);
      host::kern_return_t kr = journal->watch(0);
      if (kr != host::kSuccess && !ctx.exits_noted.exchange(true))
        diagnostic(ctx, "tavo_samples_init: exits cannot be watched: %s\n",
                   ctx.host.error_string(kr));
      journal->add_view(set);
    }
  } catch (...) {
    std::free(set);
    throw;
  }
  return set;
}

int32_t samples_num_tasks(const tavo_samples* set) { return set ? set->num_tasks : 0; }

tavo_task_sample* samples_get(tavo_samples* set, int32_t index) {
  if (set == nullptr || index < 0 || index >= set->num_tasks) return nullptr;
  return &set->tasks[index];
}

tavo_task_extra* samples_get_extra(tavo_samples* set, int32_t index) {
  tavo_task_extra* extras = set != nullptr ? extras_of(set) : nullptr;
  if (extras == nullptr || index < 0 || index >= set->num_tasks) return nullptr;
  return &extras[index];
}

void samples_to_array(const tavo_samples* set, tavo_task_sample* out) {
  if (set == nullptr || set->num_tasks <= 0) return;
  std::memcpy(out, set->tasks, static_cast<size_t>(set->num_tasks) * sizeof(tavo_task_sample));
}

void samples_forget_exits(Context& ctx, const tavo_samples* set) {
  if (ExitJournal* journal = exit_journal(ctx, false)) journal->remove_view(set);
}

void samples_destroy(tavo_samples* set) {
  if (set == nullptr) return;
  std::free(set->tasks);
  if (set->max_tasks >= 1 && set->task_ports != nullptr) port_table_free(set->task_ports);
  extras_free(extras_of(set));
  std::free(set);
}

int32_t samples_keep_ports(tavo_samples* set) {
  if (set == nullptr || set->max_tasks != 0) return -1;
  if (set->task_ports == nullptr) set->task_ports = keep_ports_request();
  return 0;
}

void samples_release_ports(Context& ctx, tavo_samples* set) {
  if (set == nullptr) return;
  int32_t capacity = port_table_capacity(set);
  for (int32_t i = 0; i < capacity; ++i) {
    if (set->task_ports[i] != host::kNullPort) ctx.host.port_deallocate(set->task_ports[i]);
    set->task_ports[i] = host::kNullPort;
  }
}

}  // namespace tavo::sampling
