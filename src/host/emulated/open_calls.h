// The exported calls open on one emulated host, by thread: which readings
// (sample_readings.h) answer a thread's question.
//
// A thread's open calls are a stack in one slot. A slot's readings are made
// at their first use and kept for the host's life, so that a steady run
// allocates nothing. A question takes no lock: its thread finds its own slot
// by its id among the slots ever claimed.
//
// A call that finds no room (more threads or deeper nesting than the slots
// hold, or no memory for its readings) has no readings: its questions are
// read afresh, each alone, as outside any call.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <thread>

#include "host/emulated/sample_readings.h"

namespace tavo::host::emulated {

class OpenCalls {
 public:
  static constexpr size_t kThreads = 64;  // threads with a call open at once
  static constexpr size_t kDepth = 4;     // calls open at once on one thread

  OpenCalls() = default;
  ~OpenCalls();
  OpenCalls(const OpenCalls&) = delete;
  OpenCalls& operator=(const OpenCalls&) = delete;

  // Opens a call on the calling thread, its readings begun for `groups`.
  void open(uint32_t groups);
  // Ends the calling thread's innermost call; nothing when it has none.
  void close();
  // The readings of the calling thread's innermost call, or null.
  SampleReadings* current() const;

 private:
  struct Slot {
    std::atomic<std::thread::id> owner{};
    // The owner's alone; passed on with the slot.
    uint32_t depth = 0;
    SampleReadings* levels[kDepth] = {};
  };
  static_assert(std::atomic<std::thread::id>::is_always_lock_free);

  Slot* mine(std::thread::id me) const;
  Slot* claim(std::thread::id me);

  mutable std::array<Slot, kThreads> slots_;
  // Slots ever claimed: a lookup scans no further.
  std::atomic<size_t> claimed_{0};
};

}  // namespace tavo::host::emulated
