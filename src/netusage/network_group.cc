#include "netusage/network_group.h"

#include <mutex>

#include "netusage/queries.h"
#include "netusage/tracker.h"
#include "sampling/diagnostics.h"

namespace tavo::netusage {

namespace {
void start_once(Context& ctx) {
  if (ctx.tracker_running.load(std::memory_order_acquire)) return;
  std::lock_guard lock(ctx.network_mutex);
  if (ctx.tracker_running.load(std::memory_order_relaxed)) return;
  network_usage_init(ctx);
  ctx.tracker_running.store(true, std::memory_order_release);
}

// Once per context: namespaces left out stay left out until room comes back.
void note_limits(Context& ctx) {
  const uint64_t left_out = ctx.tracker->netstats->namespaces_left_out();
  if (left_out == 0 || ctx.namespaces_noted.exchange(true)) return;
  diagnostic(ctx,
             "network: %llu network namespaces left out, the tracker's bound being reached: "
             "their traffic is not counted while it lasts\n",
             static_cast<unsigned long long>(left_out));
}
}  // namespace

void network_step(Context& ctx, int32_t pid, network_usage* out, uint64_t timestamp) {
  start_once(ctx);
  get_network_usage_pid(*ctx.tracker, pid, out, timestamp);
  note_limits(ctx);
}

void creation_step(Context& ctx) { start_once(ctx); }

void merge_step(Context& ctx, tavo_task_sample* records, int32_t count) {
  get_network_usage(*ctx.tracker, records, count);
  note_limits(ctx);
}

}  // namespace tavo::netusage
