#include "host/emulated/sample_readings.h"

#include <algorithm>

namespace tavo::host::emulated {

void SampleReadings::begin(uint32_t groups) {
  groups_ = groups;
  single_count_ = 0;
  single_next_ = 0;
  have_kernel_ = false;
  kernel_from_listing_ = false;
  listing_.clear();
  delivered_.clear();
  settled_ = false;
  listed_ = false;
  listed_groups_ = 0;
  listing_sorted_ = true;
  cursor_ = 0;
}

void SampleReadings::listing_done(uint32_t groups) {
  listed_ = true;
  listed_groups_ = groups;
  const auto& inst = listing_.instances;
  listing_sorted_ = std::is_sorted(inst.begin(), inst.end(),
                                   [](const ProcessInstance& a, const ProcessInstance& b) {
                                     return a.pid < b.pid;
                                   });
  if (!listing_sorted_) {
    order_.resize(inst.size());
    for (size_t i = 0; i < inst.size(); ++i) order_[i] = static_cast<uint32_t>(i);
    std::sort(order_.begin(), order_.end(),
              [&](uint32_t a, uint32_t b) { return inst[a].pid < inst[b].pid; });
  }
  delivered_.assign(inst.size(), 0);
  settled_ = false;
  if (listing_.kernel_result != kNotSupported) {
    store_kernel(Reading{ProcessInstance{}, listing_.kernel_result, groups, listing_.kernel});
    kernel_from_listing_ = true;
  }
}

void SampleReadings::mark_delivered(const ProcessInstance& id) {
  size_t k;
  if (!listed_ || !find_listed(id.pid, &k) || k >= delivered_.size()) return;
  if (same_process(listing_.instances[k], id)) delivered_[k] = 1;
}

bool SampleReadings::find_listed(int32_t pid, size_t* index) const {
  const auto& inst = listing_.instances;
  const size_t n = inst.size();
  if (n == 0) return false;
  auto pid_at = [&](size_t k) { return inst[listing_sorted_ ? k : order_[k]].pid; };
  // The sampler walks the listing in order: try where the last answer was.
  for (size_t k = cursor_; k < n && k < cursor_ + 2; ++k) {
    if (pid_at(k) == pid) {
      cursor_ = k;
      *index = listing_sorted_ ? k : order_[k];
      return true;
    }
  }
  size_t lo = 0, hi = n;
  while (lo < hi) {
    size_t mid = lo + (hi - lo) / 2;
    if (pid_at(mid) < pid) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  if (lo == n || pid_at(lo) != pid) return false;
  cursor_ = lo;
  *index = listing_sorted_ ? lo : order_[lo];
  return true;
}

bool SampleReadings::find(int32_t pid, Reading* out) const {
  for (size_t i = 0; i < single_count_; ++i) {
    if (singles_[i].instance.pid == pid) {
      *out = singles_[i];
      return true;
    }
  }
  size_t k;
  if (!listed_ || !find_listed(pid, &k)) return false;
  out->instance = listing_.instances[k];
  out->result = listing_.results[k];
  out->groups = listed_groups_;
  out->counters = listing_.counters[k];
  return true;
}

void SampleReadings::store(const Reading& r) {
  for (size_t i = 0; i < single_count_; ++i) {
    if (singles_[i].instance.pid == r.instance.pid) {
      singles_[i] = r;
      return;
    }
  }
  if (single_count_ < kSingleSlots) {
    singles_[single_count_++] = r;
    return;
  }
  singles_[single_next_] = r;
  single_next_ = (single_next_ + 1) % kSingleSlots;
}

bool SampleReadings::kernel(Reading* out) const {
  if (!have_kernel_) return false;
  *out = kernel_;
  return true;
}

void SampleReadings::store_kernel(const Reading& r) {
  kernel_ = r;
  have_kernel_ = true;
  kernel_from_listing_ = false;
}

}  // namespace tavo::host::emulated
