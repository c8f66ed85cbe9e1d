#include <cstdlib>
#include <cstring>

#include "sampling/diagnostics.h"
#include "sampling/sample_set.h"
#include "tavoenergy.h"

namespace tavo::sampling {
namespace {

// Never asks for 0 bytes: realloc would free the array and answer null.
tavo_task_sample* grown(tavo_task_sample* tasks, int32_t n) {
  size_t records = n > 0 ? static_cast<size_t>(n) : 1;
  return static_cast<tavo_task_sample*>(std::realloc(tasks, records * sizeof(tavo_task_sample)));
}

}  // namespace

void samples_copy(tavo_samples* dest_in, const tavo_samples* src) {
  int32_t n = src->num_tasks > 0 ? src->num_tasks : 0;
  if (n > dest_in->max_tasks) {
    dest_in->tasks = grown(dest_in->tasks, n);
    if (!dest_in->tasks) assertion_failure("dest_in->tasks", 349, "tavo_samples_copy");
    dest_in->max_tasks = n;
  }
  if (n > 0)
    std::memcpy(dest_in->tasks, src->tasks, static_cast<size_t>(n) * sizeof(tavo_task_sample));
  dest_in->num_tasks = n;
}

void samples_delta(const tavo_samples* now, const tavo_samples* before, tavo_samples* delta_samp) {
  uint8_t shared_flag = 0;
  int32_t n = now->num_tasks > 0 ? now->num_tasks : 0;
  if (!(delta_samp->max_tasks >= 0))
    assertion_failure("delta_samp->max_tasks>=0", 370, "tavo_samples_delta");
  if (n > delta_samp->max_tasks) {
    delta_samp->tasks = grown(delta_samp->tasks, n);
    if (!delta_samp->tasks) assertion_failure("delta_samp->tasks", 373, "tavo_samples_delta");
    delta_samp->max_tasks = n;
  }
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
