#include "netusage/usage_table.h"

#include <utility>

namespace tavo::netusage {

UsageValue make_usage_value(const network_usage& record) {
  return std::make_shared<const network_usage>(record);
}

UsageValue UsageTable::find(int32_t pid) const {
  auto it = entries_.find(pid);
  return it == entries_.end() ? nullptr : it->second;
}

const network_usage* UsageTable::peek(int32_t pid) const {
  auto it = entries_.find(pid);
  return it == entries_.end() ? nullptr : it->second.get();
}

void UsageTable::store(int32_t pid, UsageValue value) { entries_[pid] = std::move(value); }

void UsageTable::remove(int32_t pid) { entries_.erase(pid); }

void UsageTable::get_values(const network_usage** out) const {
  for (const auto& [pid, value] : entries_) *out++ = value.get();
}

}  // namespace tavo::netusage
