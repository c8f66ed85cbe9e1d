// The user/system split a reader of raw counters reports, kept per process
// instance so that neither half goes down between its readings.
//
// /proc keeps its last answer in the kernel (prev_cputime) and scales the
// tick-sampled split against it; a BPF reader cannot write that state back,
// so a split made from the kernel's answer alone drifts back whenever /proc
// was not read in between. The floor is what this reader reported before,
// raised to /proc's last answer where both fit under the exact total.
//
// Thread-safe. Allocates only when more instances are kept than ever before.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "host/linux/process/cputime_split.h"
#include "host/process_source.h"

namespace tavo::host::linux_backend {

class CputimeFloors {
 public:
  CputimeFloors();

  // The split of `raw` for `p` (user + system is the exact total, or the last
  // answer when the total has not grown past it), kept as its floor and marked
  // seen by `pass`. Never below what an earlier call reported for `p`.
  void split(const ProcessInstance& p, const CputimeRaw& raw, uint64_t pass, uint64_t* user_ns,
             uint64_t* system_ns);
  // Forgets the instances that `pass` did not see.
  void sweep(uint64_t pass);
  size_t size() const;

 private:
  struct Entry {
    ProcessInstance instance;
    uint64_t user_ns = 0;
    uint64_t system_ns = 0;
    uint64_t pass = 0;
    bool used = false;
  };
  using Table = std::vector<Entry>;

  // Open addressing with linear probing, at most half full: the slot holding
  // `pid`, or the empty one where it would go.
  static Entry* slot_for(Table& t, int32_t pid);
  static void reset(Table& t, size_t entries);

  mutable std::mutex mu_;
  Table table_;
  Table next_;
  size_t size_ = 0;
};

}  // namespace tavo::host::linux_backend
