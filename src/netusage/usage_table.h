// The tracker's table: process id to an immutable, shared 40-byte record.
//
// Values are never changed in place: an update stores a new record, so a
// reader that holds its own reference sees a whole record even after the
// entry has been replaced or removed. The table does no locking of its own:
// its owner holds a lock around every call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_map>

#include "tavosample.h"

namespace tavo::netusage {

using UsageValue = std::shared_ptr<const network_usage>;

// A new value holding a copy of `record`.
UsageValue make_usage_value(const network_usage& record);

class UsageTable {
 public:
  // The value stored under `pid`, or null.
  UsageValue find(int32_t pid) const;
  // A borrowed pointer to the value under `pid`, or null; valid until the
  // entry is next stored or removed.
  const network_usage* peek(int32_t pid) const;
  void store(int32_t pid, UsageValue value);
  void remove(int32_t pid);
  size_t count() const { return entries_.size(); }
  // Writes the count() values, borrowed, into `out` in no particular order.
  void get_values(const network_usage** out) const;

 private:
  std::unordered_map<int32_t, UsageValue> entries_;
};

}  // namespace tavo::netusage
