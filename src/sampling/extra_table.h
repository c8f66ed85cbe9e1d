// The extension records of a sample set: index for index with its records,
// grown with them. Their capacity sits in a header in front of the array the
// set points at, as the port table's does, because a set built by hand says
// nothing of it. A set has extension records when its flags hold an
// extension group and its pointer is not null.
#pragma once

#include <cstdint>

#include "tavosample.h"

namespace tavo::sampling {

// The set's extension records, or null.
tavo_task_extra* extras_of(const tavo_samples* set);
// Whether the set is to carry extension records (its flags ask for them).
bool wants_extras(const tavo_samples* set);
// Room for `n` extension records in a set that wants them, keeping those it
// has; throws std::bad_alloc, the set unchanged, when they cannot be had.
void extras_reserve(tavo_samples* set, int32_t n);
// Frees what extras_reserve allocated; null is ignored.
void extras_free(tavo_task_extra* extras);

// Ascending pid, -1 after every other value, as compare_samples_by_pid.
int compare_extras_by_pid(const void* a, const void* b);

}  // namespace tavo::sampling
