#include "host/emulated/open_calls.h"

#include <new>

namespace tavo::host::emulated {

OpenCalls::~OpenCalls() {
  for (Slot& s : slots_)
    for (SampleReadings* r : s.levels) delete r;
}

OpenCalls::Slot* OpenCalls::mine(std::thread::id me) const {
  const size_t n = claimed_.load(std::memory_order_acquire);
  for (size_t i = 0; i < n; ++i)
    if (slots_[i].owner.load(std::memory_order_relaxed) == me) return &slots_[i];
  return nullptr;
}

OpenCalls::Slot* OpenCalls::claim(std::thread::id me) {
  for (size_t i = 0; i < kThreads; ++i) {
    std::thread::id none;
    if (!slots_[i].owner.compare_exchange_strong(none, me, std::memory_order_acquire,
                                                 std::memory_order_relaxed))
      continue;
    size_t seen = claimed_.load(std::memory_order_relaxed);
    while (seen < i + 1 && !claimed_.compare_exchange_weak(seen, i + 1, std::memory_order_release,
                                                           std::memory_order_relaxed)) {
    }
    return &slots_[i];
  }
  return nullptr;
}

void OpenCalls::open(uint32_t groups) {
  const std::thread::id me = std::this_thread::get_id();
  Slot* s = mine(me);
  if (s == nullptr) s = claim(me);
  if (s == nullptr) return;
  const uint32_t level = s->depth++;
  if (level >= kDepth) return;
  SampleReadings*& r = s->levels[level];
  if (r == nullptr) r = new (std::nothrow) SampleReadings;
  if (r != nullptr) r->begin(groups);
}

void OpenCalls::close() {
  Slot* s = mine(std::this_thread::get_id());
  if (s == nullptr || s->depth == 0) return;
  const uint32_t level = --s->depth;
  if (level < kDepth && s->levels[level] != nullptr) s->levels[level]->begin(0);
  // Released last: the next owner's first look at the slot sees it settled.
  if (s->depth == 0) s->owner.store(std::thread::id{}, std::memory_order_release);
}

SampleReadings* OpenCalls::current() const {
  const Slot* s = mine(std::this_thread::get_id());
  if (s == nullptr || s->depth == 0) return nullptr;
  const uint32_t level = s->depth - 1;
  return level < kDepth ? s->levels[level] : nullptr;
}

}  // namespace tavo::host::emulated
