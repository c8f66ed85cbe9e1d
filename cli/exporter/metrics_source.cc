#include "exporter/metrics_source.h"

#include <time.h>

#include <span>

#include "exporter/energy_source.h"
#include "exporter/gpu_presence.h"
#include "exporter/network_totals.h"
#include "stop_signal.h"

namespace tavo::cli::exporter {
namespace {

int64_t boot_to_unix_ns() {
  timespec real{};
  clock_gettime(CLOCK_REALTIME, &real);
  const int64_t boot = static_cast<int64_t>(boottime_ns());
  return static_cast<int64_t>(real.tv_sec) * 1000000000 + real.tv_nsec - boot;
}

}  // namespace

MetricsSource::MetricsSource(tavo_samples* set, GroupTableConfig config, uint64_t interval_ns,
                             NameRules* rules)
    : set_(set), resolver_("/proc", rules), table_(config, resolver_), interval_ns_(interval_ns) {
  status_.energy_source = energy_source_name();
  status_.network_source = kAllSockets;
  status_.gpu_present = gpu_device_present();
  status_.version = TAVOSTAT_VERSION;
  const char* process_source = tavo_process_source();
  if (process_source != nullptr) status_.process_source = process_source;
}

void MetricsSource::pass_locked() {
  uint64_t begin = boottime_ns();
  int32_t n = tavo_samples_sample(set_);
  uint64_t sampled = boottime_ns();
  // Every pass holds pid 0, so no record at all is a pass that failed. It
  // must not reach the table, where every process would seem to have exited.
  if (n <= 0) {
    status_.errors++;
  } else {
    if (hook_ != nullptr && !hook_->after_pass(*set_, begin, sampled)) status_.errors++;
    put_network_totals(*set_);
    status_.network_tracker = network_tracker_name();
    status_.network_uncounted = tavo_network_uncounted();
    status_.exits_lost = tavo_samples_exits_lost(set_);
    // The library reads its clock once, somewhere inside the pass.
    const auto n_records = static_cast<size_t>(set_->num_tasks);
    std::span<const tavo_task_sample> records(set_->tasks, n_records);
    std::span<const tavo_task_extra> extras;
    if ((set_->flags & TAVO_SAMPLE_EXTRA) != 0 && n_records > 0) {
      tavo_task_extra* first = tavo_samples_get_extra(set_, 0);
      if (first != nullptr) extras = std::span<const tavo_task_extra>(first, n_records);
    }
    exited_.clear();
    for (int32_t i = 0, ended = tavo_samples_num_exited(set_); i < ended; ++i)
      exited_.push_back(*tavo_samples_get_exited(set_, i));
    table_.add_pass(records, begin, sampled, exited_, extras);
    status_.sampled_groups = set_->flags;
    status_.boot_to_unix_ns = boot_to_unix_ns();
    status_.energy_seen = table_.energy_seen();
    status_.gpu_seen = table_.gpu_seen();
  }
  uint64_t end = boottime_ns();
  status_.last_pass_seconds = static_cast<double>(end - begin) / 1e9;
  last_begin_ns_ = begin;
  have_pass_ = true;
}

void MetricsSource::scrape(ExpositionFormat format, std::string& out) {
  std::lock_guard<std::mutex> lock(mu_);
  // A scraper that asks every interval arrives a little early about half of
  // the time: a tenth of the interval of grace keeps it from getting the same
  // pass twice and then two intervals' growth at once.
  uint64_t stale_after = interval_ns_ - interval_ns_ / 10;
  if (!have_pass_ || boottime_ns() - last_begin_ns_ >= stale_after) pass_locked();
  write_exposition(out, table_.series(), status_, format);
}

void MetricsSource::pass_if_due() {
  std::lock_guard<std::mutex> lock(mu_);
  if (!have_pass_ || boottime_ns() - last_begin_ns_ >= interval_ns_ - interval_ns_ / 10)
    pass_locked();
}

void MetricsSource::set_pass_hook(PassHook* hook) {
  std::lock_guard<std::mutex> lock(mu_);
  hook_ = hook;
}

void MetricsSource::publish_door() {
  std::lock_guard<std::mutex> lock(mu_);
  status_.door = &door_;
}

void MetricsSource::count_error() {
  std::lock_guard<std::mutex> lock(mu_);
  status_.errors++;
}

}  // namespace tavo::cli::exporter
