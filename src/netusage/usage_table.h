// The tracker's table: process id to an immutable, shared entry holding the
// 40-byte record of that process and whose it is.
//
// Values are never changed in place: an update stores a new entry, so a
// reader that holds its own reference sees a whole entry even after it has
// been replaced or removed. The table does no locking of its own: its owner
// holds a lock around every call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_map>

#include "tavosample.h"

namespace tavo::netusage {

// One process instance's traffic.
struct UsageEntry {
  network_usage record{};  // per counter, the largest of any one source
  uint64_t start = 0;      // the instance's start stamp; 0 when unknown
};

using UsageValue = std::shared_ptr<const UsageEntry>;

// A new value holding a copy of `entry`.
UsageValue make_usage_value(const UsageEntry& entry);

class UsageTable {
 public:
  // The value stored under `pid`, or null.
  UsageValue find(int32_t pid) const;
  // Borrowed pointers to the record or the entry under `pid`, or null;
  // valid until the entry is next stored or removed.
  const network_usage* peek(int32_t pid) const;
  const UsageEntry* peek_entry(int32_t pid) const;
  void store(int32_t pid, UsageValue value);
  void remove(int32_t pid);
  size_t count() const { return entries_.size(); }
  // Writes the count() entries, borrowed, into `out` in no particular order.
  void get_entries(const UsageEntry** out) const;

 private:
  std::unordered_map<int32_t, UsageValue> entries_;
};

}  // namespace tavo::netusage
