#include "sampling/extra_table.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>

namespace tavo::sampling {
namespace {

// Keeps the records behind it 8-byte aligned.
struct alignas(8) Header {
  int32_t capacity;
};

Header* header_of(tavo_task_extra* extras) {
  return reinterpret_cast<Header*>(reinterpret_cast<char*>(extras) - sizeof(Header));
}

}  // namespace

bool wants_extras(const tavo_samples* set) { return (set->flags & TAVO_SAMPLE_EXTRA) != 0; }

tavo_task_extra* extras_of(const tavo_samples* set) {
  return wants_extras(set) ? set->extras : nullptr;
}

void extras_reserve(tavo_samples* set, int32_t n) {
  if (!wants_extras(set)) return;
  const int32_t have = set->extras != nullptr ? header_of(set->extras)->capacity : 0;
  if (set->extras != nullptr && have >= n) return;
  const size_t room = n > 0 ? static_cast<size_t>(n) : 1;
  void* old = set->extras != nullptr ? header_of(set->extras) : nullptr;
  void* grown = std::realloc(old, sizeof(Header) + room * sizeof(tavo_task_extra));
  if (grown == nullptr) throw std::bad_alloc();
  auto* h = static_cast<Header*>(grown);
  h->capacity = static_cast<int32_t>(room);
  set->extras = reinterpret_cast<tavo_task_extra*>(h + 1);
}

void extras_free(tavo_task_extra* extras) {
  if (extras != nullptr) std::free(header_of(extras));
}

int compare_extras_by_pid(const void* a, const void* b) {
  int32_t pa = static_cast<const tavo_task_extra*>(a)->pid;
  int32_t pb = static_cast<const tavo_task_extra*>(b)->pid;
  if (pa == pb) return 0;
  if (pa == -1) return 1;
  if (pb == -1) return -1;
  return pa < pb ? -1 : 1;
}

}  // namespace tavo::sampling
