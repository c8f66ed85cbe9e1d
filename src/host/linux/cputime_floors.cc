#include "host/linux/cputime_floors.h"

#include <algorithm>

namespace tavo::host::linux_backend {

void CputimeFloors::split(const ProcessInstance& p, const CputimeRaw& raw, uint64_t pass,
                          uint64_t* user_ns, uint64_t* system_ns) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = by_pid_.find(p.pid);
  if (it != by_pid_.end() && !same_process(it->second.instance, p)) {
    by_pid_.erase(it);
    it = by_pid_.end();
  }
  CputimeRaw floored = raw;
  if (it != by_pid_.end()) {
    const Entry& e = it->second;
    const uint64_t u = std::max(e.user_ns, raw.prev_utime_ns);
    const uint64_t s = std::max(e.system_ns, raw.prev_stime_ns);
    // /proc's answer where it fits beside ours; ours alone otherwise, since
    // the sum may not pass the exact total.
    if (s <= raw.runtime_ns && u <= raw.runtime_ns - s) {
      floored.prev_utime_ns = u;
      floored.prev_stime_ns = s;
    } else {
      floored.prev_utime_ns = e.user_ns;
      floored.prev_stime_ns = e.system_ns;
    }
  }
  split_cputime(floored, user_ns, system_ns);
  if (it == by_pid_.end()) {
    it = by_pid_.try_emplace(p.pid).first;
    it->second.instance = p;
  }
  it->second.user_ns = *user_ns;
  it->second.system_ns = *system_ns;
  it->second.pass = pass;
}

void CputimeFloors::sweep(uint64_t pass) {
  std::lock_guard<std::mutex> lock(mu_);
  std::erase_if(by_pid_, [pass](const auto& kv) { return kv.second.pass != pass; });
}

size_t CputimeFloors::size() const {
  std::lock_guard<std::mutex> lock(mu_);
  return by_pid_.size();
}

}  // namespace tavo::host::linux_backend
