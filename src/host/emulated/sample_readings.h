// The readings of one exported call.
//
// A sample asks the seam several questions about one process (its path, its
// power, its wait, its rusage), and a pass asks them of every process. The
// process source answers all of a process's groups in one read, so the
// emulated host keeps what a call has read here and answers that call's later
// questions from it.
//
// Lifetime: a SampleReadings is empty when a call opens (call_begin; or,
// outside any call, when a single query starts). The first question about a process
// takes one reading of every group the call will want; the later questions of
// the same call are answered from it; the call's end forgets everything. No
// answer of one call ever comes from a reading taken by another.
//
// Not thread-safe: a call belongs to the thread that opened it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "host/process_source.h"

namespace tavo::host::emulated {

struct Reading {
  ProcessInstance instance;
  kern_return_t result = kGone;
  uint32_t groups = 0;  // the groups `counters` holds
  ProcessCounters counters;
};

class SampleReadings {
 public:
  // Room for the processes a single sample touches: its own and the kernel.
  static constexpr size_t kSingleSlots = 4;

  // Forgets every reading; `groups` is what the call will ask for (0: the
  // query at hand decides alone).
  void begin(uint32_t groups);
  uint32_t groups() const { return groups_; }

  // The listing a pass fills; listing_done() makes its readings findable.
  ProcessListing& listing() { return listing_; }
  void listing_done(uint32_t groups);

  // The reading of `pid` this call holds.
  bool find(int32_t pid, Reading* out) const;
  // Keeps `r`, replacing any reading of its pid; the oldest single reading
  // gives way when the room is full.
  void store(const Reading& r);

  bool kernel(Reading* out) const;
  void store_kernel(const Reading& r);

  // Notes that the listed instance `id` has had its counters handed out, so
  // that its record can be made.
  void mark_delivered(const ProcessInstance& id);
  // Whether the listing awaits settle(): it holds instances and has not been
  // settled yet.
  bool unsettled() const { return listed_ && !settled_; }
  // Hands the listing and what reached records to `settle`, once; the kernel's
  // reading then holds what it did.
  template <typename Settle>
  void settle(Settle&& settle) {
    settled_ = true;
    delivered_.resize(listing_.instances.size(), 0);
    settle(&listing_, delivered_);
    if (listing_.kernel_result != kNotSupported && have_kernel_ && kernel_from_listing_)
      kernel_.counters = listing_.kernel;
  }

 private:
  bool find_listed(int32_t pid, size_t* index) const;

  uint32_t groups_ = 0;
  Reading singles_[kSingleSlots];
  size_t single_count_ = 0;
  size_t single_next_ = 0;
  Reading kernel_;
  bool have_kernel_ = false;

  ProcessListing listing_;
  std::vector<uint8_t> delivered_;  // by listing index; reused from pass to pass
  bool settled_ = false;
  bool kernel_from_listing_ = false;
  bool listed_ = false;
  uint32_t listed_groups_ = 0;
  // Listing indices in pid order, when the listing did not come sorted.
  bool listing_sorted_ = true;
  std::vector<uint32_t> order_;
  mutable size_t cursor_ = 0;  // a pass asks in listing order
};

}  // namespace tavo::host::emulated
