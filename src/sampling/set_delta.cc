#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <system_error>

#include "common/extra_difference.h"
#include "sampling/extra_table.h"
#include "sampling/sample_set.h"
#include "tavoenergy.h"

namespace tavo::sampling {
namespace {

// Room for `n` records in `set`. Never asks for 0 bytes: realloc would free
// the array and answer null. When the array cannot grow, the set keeps its
// array and holds no records, and the call fails with ENOMEM.
void grow(tavo_samples* set, int32_t n) {
  if (n <= set->max_tasks) return;
  size_t records = n > 0 ? static_cast<size_t>(n) : 1;
  void* grown = std::realloc(set->tasks, records * sizeof(tavo_task_sample));
  if (grown == nullptr) {
    set->num_tasks = 0;
    throw std::bad_alloc();
  }
  set->tasks = static_cast<tavo_task_sample*>(grown);
  set->max_tasks = n;
}

// Each record's age is the pass's one clock reading minus the process's start,
// so a process that both sets hold aged by exactly the interval between them,
// and the largest growth of age among pairs is that interval (pid 0, the
// kernel, started at 0 and is in every pass). 0 where no pair carries ages.
uint64_t interval_between(const tavo_samples* now, const tavo_samples* before) {
  uint64_t interval = 0;
  int32_t i = 0;
  int32_t j = 0;
  while (i < now->num_tasks && j < before->num_tasks) {
    const tavo_task_sample& a = now->tasks[i];
    const tavo_task_sample& b = before->tasks[j];
    if (a.pid < b.pid) {
      ++i;
    } else if (a.pid > b.pid) {
      ++j;
    } else {
      if (b.age != 0 && a.age > b.age) interval = std::max(interval, a.age - b.age);
      ++i;
      ++j;
    }
  }
  return interval;
}

// Whether two records of one pid are one process. A later holder of the pid
// started after the older set was taken (its first holder was alive then), so
// it is younger than the interval; the same process is at least that old.
// Records without an age (no AGE group) pair by pid alone.
bool same_instance(const tavo_task_sample& now, const tavo_task_sample& before, uint64_t interval) {
  if (now.age == 0 || before.age == 0) return true;
  return now.age >= before.age && now.age >= interval;
}

// Room for `n` extension records where `set` carries them; as grow() on failure.
void grow_extras(tavo_samples* set, int32_t n) {
  try {
    extras_reserve(set, n);
  } catch (const std::bad_alloc&) {
    set->num_tasks = 0;
    throw;
  }
}

// The extension record at `i` of `set`, or an empty one of the record's pid
// where the set has none.
tavo_task_extra extra_at(const tavo_samples* set, int32_t i) {
  const tavo_task_extra* extras = extras_of(set);
  if (extras != nullptr) return extras[i];
  tavo_task_extra e;
  std::memset(&e, 0, sizeof e);
  e.size = sizeof e;
  e.pid = set->tasks[i].pid;
  return e;
}

}  // namespace

void samples_copy(tavo_samples* dest_in, const tavo_samples* src) {
  int32_t n = src->num_tasks > 0 ? src->num_tasks : 0;
  grow(dest_in, n);
  grow_extras(dest_in, n);
  if (n > 0)
    std::memcpy(dest_in->tasks, src->tasks, static_cast<size_t>(n) * sizeof(tavo_task_sample));
  if (tavo_task_extra* out = extras_of(dest_in))
    for (int32_t i = 0; i < n; ++i) out[i] = extra_at(src, i);
  dest_in->num_tasks = n;
}

void samples_delta(const tavo_samples* now, const tavo_samples* before, tavo_samples* delta_samp) {
  uint8_t shared_flag = 0;
  int32_t n = now->num_tasks > 0 ? now->num_tasks : 0;
  // No set made by the library has a negative capacity: nothing is touched.
  if (delta_samp->max_tasks < 0) throw std::system_error(EINVAL, std::generic_category());
  grow(delta_samp, n);
  grow_extras(delta_samp, n);
  tavo_task_extra* const extras = extras_of(delta_samp);
  const bool before_extras = extras_of(before) != nullptr;
  const uint64_t interval = interval_between(now, before);
  int32_t i = 0;
  int32_t j = 0;
  while (i < n) {
    const tavo_task_sample* a = &now->tasks[i];
    if (j < before->num_tasks && a->pid >= before->tasks[j].pid) {
      if (a->pid > before->tasks[j].pid) {
        ++j;
      } else if (same_instance(*a, before->tasks[j], interval)) {
        tavo_task_subtract(a, &before->tasks[j], &delta_samp->tasks[i], &shared_flag);
        if (extras != nullptr) {
          extras[i] = extra_at(now, i);
          if (before_extras) extra_difference(extras[i], extra_at(before, j), &extras[i]);
        }
        ++i;
        ++j;
      } else {
        // The pid's older holder has ended: the newer process stands alone.
        std::memcpy(&delta_samp->tasks[i], a, sizeof *a);
        if (extras != nullptr) extras[i] = extra_at(now, i);
        ++i;
        ++j;
      }
    } else {
      std::memcpy(&delta_samp->tasks[i], a, sizeof *a);
      if (extras != nullptr) extras[i] = extra_at(now, i);
      ++i;
    }
  }
  delta_samp->num_tasks = n;
}

}  // namespace tavo::sampling
