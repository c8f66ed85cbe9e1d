#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <system_error>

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

}  // namespace

void samples_copy(tavo_samples* dest_in, const tavo_samples* src) {
  int32_t n = src->num_tasks > 0 ? src->num_tasks : 0;
  grow(dest_in, n);
  if (n > 0)
    std::memcpy(dest_in->tasks, src->tasks, static_cast<size_t>(n) * sizeof(tavo_task_sample));
  dest_in->num_tasks = n;
}

void samples_delta(const tavo_samples* now, const tavo_samples* before, tavo_samples* delta_samp) {
  uint8_t shared_flag = 0;
  int32_t n = now->num_tasks > 0 ? now->num_tasks : 0;
  // No set made by the library has a negative capacity: nothing is touched.
  if (delta_samp->max_tasks < 0) throw std::system_error(EINVAL, std::generic_category());
  grow(delta_samp, n);
  int32_t i = 0;
  int32_t j = 0;
  while (i < n) {
    const tavo_task_sample* a = &now->tasks[i];
    if (j < before->num_tasks && a->pid >= before->tasks[j].pid) {
      if (a->pid > before->tasks[j].pid) {
        ++j;
      } else {
        tavo_task_subtract(a, &before->tasks[j], &delta_samp->tasks[i], &shared_flag);
        ++i;
        ++j;
      }
    } else {
      std::memcpy(&delta_samp->tasks[i], a, sizeof *a);
      ++i;
    }
  }
  delta_samp->num_tasks = n;
}

}  // namespace tavo::sampling
