#include <cerrno>
#include <cstring>

#include "pass_source.h"

namespace tavo::cli {

SystemPass::~SystemPass() {
  for (tavo_samples* s : {sets_[0], sets_[1], delta_, exited_}) {
    if (s != nullptr) tavo_samples_destroy(s);
  }
}

bool SystemPass::init(uint64_t flags) {
  // Processes that live and die between two passes count too.
  sets_[0] = tavo_samples_init(flags | TAVO_SAMPLE_EXITS);
  if (sets_[0] == nullptr) return false;
  sets_[1] = tavo_samples_init(flags | TAVO_SAMPLE_EXITS);
  delta_ = tavo_samples_init(flags);
  if (sets_[1] == nullptr || delta_ == nullptr) return false;
  if (std::strcmp(tavo_exit_source(), "none") != 0) {
    exited_ = tavo_samples_init(flags);
    if (exited_ == nullptr) return false;
  }
  return true;
}

bool SystemPass::sample(const StopSignals& stop) {
  // A whole pass is never empty (this process is in it): 0 records is a
  // pass that failed.
  errno = 0;
  error_ = tavo_samples_sample(sets_[1 - older_]) > 0 ? 0 : (errno != 0 ? errno : EIO);
  return !stop.requested();
}

bool SystemPass::reads_at_start() const {
  return std::strcmp(tavo_process_source(), "bpf-task-iterator") == 0;
}

void SystemPass::difference() {
  tavo_samples_delta(sets_[1 - older_], sets_[older_], delta_);
  if (exited_ != nullptr) tavo_samples_exited_delta(sets_[1 - older_], sets_[older_], exited_);
}

}  // namespace tavo::cli
