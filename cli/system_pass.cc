#include <cstring>

#include "pass_source.h"

namespace tavo::cli {

SystemPass::~SystemPass() {
  for (tavo_samples* s : {sets_[0], sets_[1], delta_}) {
    if (s != nullptr) tavo_samples_destroy(s);
  }
}

bool SystemPass::init(uint64_t flags) {
  sets_[0] = tavo_samples_init(flags);
  if (sets_[0] == nullptr) return false;
  sets_[1] = tavo_samples_init(flags);
  delta_ = tavo_samples_init(flags);
  return sets_[1] != nullptr && delta_ != nullptr;
}

bool SystemPass::sample(const StopSignals& stop) {
  tavo_samples_sample(sets_[1 - older_]);
  return !stop.requested();
}

bool SystemPass::reads_at_start() const {
  return std::strcmp(tavo_process_source(), "bpf-task-iterator") == 0;
}

void SystemPass::difference() { tavo_samples_delta(sets_[1 - older_], sets_[older_], delta_); }

}  // namespace tavo::cli
