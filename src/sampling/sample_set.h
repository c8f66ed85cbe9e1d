// Sample sets: creation, the whole-system pass, readers, copy and difference.
// Each function is the body of the exported function of the same name, over
// an explicit context.
#pragma once

#include <cstdint>

#include "sampling/context.h"
#include "tavosample.h"

namespace tavo::sampling {

tavo_samples* samples_init(Context& ctx, uint64_t flags);
int32_t samples_sample(Context& ctx, tavo_samples* set);
int32_t samples_num_tasks(const tavo_samples* set);
tavo_task_sample* samples_get(tavo_samples* set, int32_t index);
tavo_task_extra* samples_get_extra(tavo_samples* set, int32_t index);
void samples_to_array(const tavo_samples* set, tavo_task_sample* out);
void samples_destroy(tavo_samples* set);
// Drops the set's view of exits, before its destruction (a later set may get
// its address).
void samples_forget_exits(Context& ctx, const tavo_samples* set);
int32_t samples_keep_ports(tavo_samples* set);
void samples_release_ports(Context& ctx, tavo_samples* set);
void samples_copy(tavo_samples* dest_in, const tavo_samples* src);
void samples_delta(const tavo_samples* now, const tavo_samples* before, tavo_samples* delta_samp);

// Ascending pid, -1 after every other value.
int compare_samples_by_pid(const void* a, const void* b);

// Runs the processor-set set-up once per context.
void processor_set_setup_once(Context& ctx);

}  // namespace tavo::sampling
