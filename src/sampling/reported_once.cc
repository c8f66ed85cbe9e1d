#include "sampling/reported_once.h"

#include <new>

namespace tavo::sampling {

uint64_t ReportedOnce::begin_pass() {
  std::lock_guard<std::mutex> lock(mu_);
  return ++pass_;
}

bool ReportedOnce::first(int32_t pid, Report what) {
  const uint32_t bit = static_cast<uint32_t>(what);
  std::lock_guard<std::mutex> lock(mu_);
  try {
    if (by_pid_.size() >= kMaxEntries && by_pid_.find(pid) == by_pid_.end()) by_pid_.clear();
    Entry& e = by_pid_[pid];
    e.pass = pass_;
    if (e.said & bit) return false;
    e.said |= bit;
    return true;
  } catch (const std::bad_alloc&) {
    return true;  // said again rather than never
  }
}

void ReportedOnce::end_pass(uint64_t pass) {
  std::lock_guard<std::mutex> lock(mu_);
  for (auto it = by_pid_.begin(); it != by_pid_.end();) {
    if (it->second.pass < pass) {
      it = by_pid_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace tavo::sampling
