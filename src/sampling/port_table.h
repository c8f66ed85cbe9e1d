// The port table of a sample set that keeps its task handles.
//
// The table's capacity sits in a header in front of the array the caller
// sees, because copy and difference may grow a set's record array without
// touching its table, and the pass must never store past the table's end.
#pragma once

#include <cstdint>

#include "tavosample.h"

namespace tavo::sampling {

// What tavo_samples_keep_ports stores in a fresh set: never freed.
uint32_t* keep_ports_request();

// A zeroed table with room for `capacity` handles, or null.
uint32_t* port_table_new(int32_t capacity);
// Frees a table made by port_table_new; ignores the request marker.
void port_table_free(uint32_t* table);
// Room in the set's table: 0 for the request marker or while max_tasks is 0.
int32_t port_table_capacity(const tavo_samples* set);

}  // namespace tavo::sampling
