// The exported C functions of the network family, over the default context;
// as in exports.cc, each body runs through c_call.
#include "common/c_boundary.h"
#include "netusage/network_group.h"
#include "netusage/queries.h"
#include "netusage/tracker.h"
#include "sampling/context.h"
#include "tavosample.h"

using tavo::c_call;
using tavo::default_context;
using tavo::null_argument;

extern "C" {

// Through the same once guard as the sampling side: a caller that starts the
// tracker itself and then samples with the network group gets one tracker.
TAVO_EXPORT void network_usage_init(void) {
  c_call([] { tavo::netusage::creation_step(default_context()); });
}

// Before the tracker has been started these do nothing.
TAVO_EXPORT void get_network_usage_pid(int32_t pid, network_usage* out, uint64_t timestamp) {
  if (out == nullptr) return null_argument();
  c_call([&] {
    tavo::Context& ctx = default_context();
    if (!ctx.tracker_running.load(std::memory_order_acquire)) return;
    tavo::netusage::get_network_usage_pid(*ctx.tracker, pid, out, timestamp);
  });
}

// Null records: the refresh only, as the core's query documents.
TAVO_EXPORT void get_network_usage(tavo_task_sample* records, int32_t count) {
  c_call([&] {
    tavo::Context& ctx = default_context();
    if (!ctx.tracker_running.load(std::memory_order_acquire)) return;
    tavo::netusage::get_network_usage(*ctx.tracker, records, count);
  });
}

TAVO_EXPORT int32_t tavo_network_totals(int32_t pid, network_usage* out) {
  if (out == nullptr) return null_argument(-1);
  return c_call(-1, [&] {
    tavo::Context& ctx = default_context();
    if (!ctx.tracker_running.load(std::memory_order_acquire)) return -1;
    return tavo::netusage::get_network_totals(*ctx.tracker, pid, out) ? 0 : -1;
  });
}

// A context that cannot be made has no tracker either.
TAVO_EXPORT const char* tavo_network_source(void) {
  return c_call("none", [] {
    tavo::Context& ctx = default_context();
    if (!ctx.tracker_running.load(std::memory_order_acquire)) return "none";
    return ctx.tracker->netstats->source_name();
  });
}

TAVO_EXPORT uint64_t tavo_network_uncounted(void) {
  return c_call(uint64_t{0}, [] {
    tavo::Context& ctx = default_context();
    if (!ctx.tracker_running.load(std::memory_order_acquire)) return uint64_t{0};
    return ctx.tracker->netstats->uncounted();
  });
}

}  // extern "C"
