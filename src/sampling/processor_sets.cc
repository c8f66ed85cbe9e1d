#include <mutex>

#include "sampling/diagnostics.h"
#include "sampling/host_failure.h"
#include "sampling/sample_set.h"

namespace tavo::sampling {
namespace {

void processor_set_setup(Context& ctx) {
  host::Host& host = ctx.host;
  ProcessorSetState& ps = ctx.pset;
  ps.host = host.host_self();
  const host::port_t* names = nullptr;
  uint32_t count = 0;
  // Each failure leaves the set-up undone, for a later call to try again.
  if (ps.host == host::kNullPort) {
    diagnostic(ctx, "Error in host_self(): no host\n");
    throw_host_failure(host::kIoError);
  }
  host::kern_return_t kr = host.host_processor_sets(ps.host, &names, &count);
  if (kr != host::kSuccess) {
    diagnostic(ctx, "Error in host_processor_sets(): %s\n", host.error_string(kr));
    throw_host_failure(kr);
  }
  if (count == 0) {
    diagnostic(ctx, "Error in host_processor_sets(): the host has no processor set\n");
    throw_host_failure(host::kIoError);
  }
  ps.names = names;
  // A host with more sets than the arrays hold is served by its first sets.
  ps.count = count < kMaxProcessorSets ? count : kMaxProcessorSets;
  for (uint32_t i = 0; i < ps.count; ++i) {
    kr = host.host_processor_set_priv(ps.host, names[i], &ps.priv[i]);
    if (kr != host::kSuccess) {
      diagnostic(ctx, "Error in host_processor_set_priv(): %s\n", host.error_string(kr));
      throw_host_failure(kr);
    }
  }
}

}  // namespace

void processor_set_setup_once(Context& ctx) {
  if (ctx.pset_ready.load(std::memory_order_acquire)) return;
  std::lock_guard lock(ctx.pset_mutex);
  if (ctx.pset_ready.load(std::memory_order_relaxed)) return;
  processor_set_setup(ctx);
  ctx.pset_ready.store(true, std::memory_order_release);
}

}  // namespace tavo::sampling
