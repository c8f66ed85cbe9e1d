#include "sampling/port_table.h"

#include <cstdlib>

namespace tavo::sampling {
namespace {

struct alignas(8) TableHeader {
  int32_t capacity;
  int32_t unused;
};

uint32_t keep_ports_marker = 0;

TableHeader* header_of(uint32_t* table) {
  return reinterpret_cast<TableHeader*>(table) - 1;
}

}  // namespace

uint32_t* keep_ports_request() { return &keep_ports_marker; }

uint32_t* port_table_new(int32_t capacity) {
  size_t n = capacity > 0 ? static_cast<size_t>(capacity) : 0;
  void* mem = std::calloc(1, sizeof(TableHeader) + n * sizeof(uint32_t));
  if (mem == nullptr) return nullptr;
  auto* header = static_cast<TableHeader*>(mem);
  header->capacity = capacity;
  return reinterpret_cast<uint32_t*>(header + 1);
}

void port_table_free(uint32_t* table) {
  if (table == nullptr || table == keep_ports_request()) return;
  std::free(header_of(table));
}

int32_t port_table_capacity(const tavo_samples* set) {
  if (set->max_tasks == 0 || set->task_ports == nullptr ||
      set->task_ports == keep_ports_request())
    return 0;
  return header_of(set->task_ports)->capacity;
}

}  // namespace tavo::sampling
