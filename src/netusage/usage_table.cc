#include "netusage/usage_table.h"

#include <utility>

namespace tavo::netusage {

UsageValue make_usage_value(const UsageEntry& entry) {
  return std::make_shared<const UsageEntry>(entry);
}

UsageValue UsageTable::find(int32_t pid) const {
  auto it = entries_.find(pid);
  return it == entries_.end() ? nullptr : it->second;
}

const network_usage* UsageTable::peek(int32_t pid) const {
  const UsageEntry* e = peek_entry(pid);
  return e ? &e->record : nullptr;
}

const UsageEntry* UsageTable::peek_entry(int32_t pid) const {
  auto it = entries_.find(pid);
  return it == entries_.end() ? nullptr : it->second.get();
}

void UsageTable::store(int32_t pid, UsageValue value) { entries_[pid] = std::move(value); }

void UsageTable::remove(int32_t pid) { entries_.erase(pid); }

void UsageTable::get_entries(const UsageEntry** out) const {
  for (const auto& [pid, value] : entries_) *out++ = value.get();
}

}  // namespace tavo::netusage
