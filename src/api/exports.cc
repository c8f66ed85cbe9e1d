// The exported C functions of the sampling family: thin forwards into the
// core over the default context. Each checks its pointers, then runs the core
// through c_call so that no exception reaches the caller.
#include <cstring>

#include "common/c_boundary.h"
#include "host/call_scope.h"
#include "sampling/context.h"
#include "sampling/exit_journal.h"
#include "sampling/sample_one.h"
#include "sampling/sample_set.h"
#include "tavosample.h"

using tavo::c_call;
using tavo::default_context;
using tavo::null_argument;
using tavo::host::CallScope;
namespace sampling = tavo::sampling;

namespace {

// One process with its optional extension and mark. The caller's extension
// may be older (shorter) than the library's: filled up to the size it names.
// Without one, the extension's groups are neither read nor asked of the host.
template <typename Sample>
int32_t sample_with_extra(tavo_task_sample* sample, tavo_task_extra* extra, uint64_t flags,
                          Sample&& sample_one) {
  if (sample == nullptr || (extra != nullptr && extra->size < 8)) return null_argument(-1);
  if (extra == nullptr) flags &= ~static_cast<uint64_t>(TAVO_SAMPLE_EXTRA);
  return c_call(-1, [&] {
    // Copied in first, so that a handle naming no live process leaves it as it was.
    tavo_task_extra full{};
    const size_t room = extra == nullptr             ? 0
                        : extra->size < sizeof full ? extra->size
                                                    : sizeof full;
    if (extra != nullptr) std::memcpy(&full, extra, room);
    CallScope scope(default_context().host, flags);
    int32_t r = sample_one(flags, extra != nullptr ? &full : nullptr);
    if (extra != nullptr) {
      full.size = static_cast<uint32_t>(room);
      std::memcpy(extra, &full, room);
    }
    return r;
  });
}

}  // namespace

extern "C" {

TAVO_EXPORT int32_t tavo_sample_pid(int32_t pid, tavo_task_sample* sample, uint64_t timestamp,
                                    uint64_t flags) {
  if (sample == nullptr) return null_argument(-1);
  return c_call(-1, [&] {
    // No extension here: its groups are not read for nothing.
    CallScope scope(default_context().host, flags & ~static_cast<uint64_t>(TAVO_SAMPLE_EXTRA));
    return sampling::sample_pid(default_context(), pid, sample, timestamp, flags);
  });
}

TAVO_EXPORT int32_t tavo_sample_task(uint32_t task, tavo_task_sample* sample, uint64_t timestamp,
                                     uint64_t flags) {
  if (sample == nullptr) return null_argument(-1);
  return c_call(-1, [&] {
    // No extension here: its groups are not read for nothing.
    CallScope scope(default_context().host, flags & ~static_cast<uint64_t>(TAVO_SAMPLE_EXTRA));
    return sampling::sample_task(default_context(), task, sample, timestamp, flags);
  });
}

TAVO_EXPORT int32_t tavo_sample_task_and_pid(uint32_t task, int32_t pid, tavo_task_sample* sample,
                                             uint64_t timestamp, uint64_t flags) {
  if (sample == nullptr) return null_argument(-1);
  return c_call(-1, [&] {
    // No extension here: its groups are not read for nothing.
    CallScope scope(default_context().host, flags & ~static_cast<uint64_t>(TAVO_SAMPLE_EXTRA));
    return sampling::sample_task_and_pid(default_context(), task, pid, sample, timestamp, flags);
  });
}

TAVO_EXPORT int32_t tavo_task_for_pid(int32_t pid, uint32_t* task) {
  if (task == nullptr) return null_argument(-1);
  return c_call(-1, [&] {
    CallScope scope(default_context().host, 0);
    return default_context().host.task_for_pid(pid, task) == tavo::host::kSuccess ? 0 : -1;
  });
}

TAVO_EXPORT void tavo_task_release(uint32_t task) {
  c_call([&] { default_context().host.port_deallocate(task); });
}

TAVO_EXPORT const char* tavo_process_source(void) {
  return c_call("none", [] {
    default_context();  // the source is chosen with the host
    return tavo::host::default_process_source();
  });
}

TAVO_EXPORT tavo_samples* tavo_samples_init(uint64_t flags) {
  return c_call(nullptr, [&] { return sampling::samples_init(default_context(), flags); });
}

// Counts, never -1: a null set or a pass that ran out of memory has no records.
TAVO_EXPORT int32_t tavo_samples_sample(tavo_samples* samples) {
  if (samples == nullptr) return null_argument(0);
  return c_call(0, [&] {
    CallScope scope(default_context().host, samples->flags);
    return sampling::samples_sample(default_context(), samples);
  });
}

TAVO_EXPORT int32_t tavo_samples_num_tasks(const tavo_samples* samples) {
  if (samples == nullptr) return null_argument(0);
  return c_call(0, [&] { return sampling::samples_num_tasks(samples); });
}

TAVO_EXPORT tavo_task_sample* tavo_samples_get(tavo_samples* samples, int32_t index) {
  if (samples == nullptr) return null_argument<tavo_task_sample*>(nullptr);
  return c_call(nullptr, [&] { return sampling::samples_get(samples, index); });
}

TAVO_EXPORT tavo_task_extra* tavo_samples_get_extra(tavo_samples* samples, int32_t index) {
  if (samples == nullptr) return null_argument<tavo_task_extra*>(nullptr);
  return c_call(nullptr, [&] { return sampling::samples_get_extra(samples, index); });
}

TAVO_EXPORT int32_t tavo_sample_pid_extra(int32_t pid, tavo_task_sample* sample,
                                          tavo_task_extra* extra, uint64_t timestamp,
                                          uint64_t flags, uint64_t* unread) {
  return sample_with_extra(sample, extra, flags, [&](uint64_t f, tavo_task_extra* into) {
    return sampling::sample_pid(default_context(), pid, sample, timestamp, f, unread, into);
  });
}

TAVO_EXPORT int32_t tavo_sample_task_extra(uint32_t task, tavo_task_sample* sample,
                                           tavo_task_extra* extra, uint64_t timestamp,
                                           uint64_t flags, uint64_t* unread) {
  return sample_with_extra(sample, extra, flags, [&](uint64_t f, tavo_task_extra* into) {
    return sampling::sample_task(default_context(), task, sample, timestamp, f, nullptr, unread,
                                 into);
  });
}

TAVO_EXPORT void tavo_samples_to_array(const tavo_samples* samples, tavo_task_sample* out) {
  if (samples == nullptr || out == nullptr) return null_argument();
  c_call([&] { sampling::samples_to_array(samples, out); });
}

// As free(): a null set is no error.
TAVO_EXPORT void tavo_samples_destroy(tavo_samples* samples) {
  if (samples == nullptr) return;
  c_call([&] {
    sampling::samples_forget_exits(default_context(), samples);
    sampling::samples_destroy(samples);
  });
}

TAVO_EXPORT int32_t tavo_samples_keep_ports(tavo_samples* samples) {
  if (samples == nullptr) return null_argument(-1);
  return c_call(-1, [&] { return sampling::samples_keep_ports(samples); });
}

TAVO_EXPORT void tavo_samples_release_ports(tavo_samples* samples) {
  if (samples == nullptr) return null_argument();
  c_call([&] { sampling::samples_release_ports(default_context(), samples); });
}

TAVO_EXPORT void tavo_samples_copy(tavo_samples* dest_in, const tavo_samples* src) {
  if (dest_in == nullptr || src == nullptr) return null_argument();
  c_call([&] { sampling::samples_copy(dest_in, src); });
}

TAVO_EXPORT void tavo_samples_delta(const tavo_samples* now, const tavo_samples* before,
                                    tavo_samples* delta_samp) {
  if (now == nullptr || before == nullptr || delta_samp == nullptr) return null_argument();
  c_call([&] { sampling::samples_delta(now, before, delta_samp); });
}

}  // extern "C"

extern "C" TAVO_EXPORT void tavo_set_diagnostic_handler(tavo_diagnostic_handler handler,
                                                        void* context) {
  default_context().set_diagnostic_handler({handler, context});
}

// Exits between passes: the set's view in the default context's journal.
using tavo::sampling::exit_journal;

extern "C" {

TAVO_EXPORT int32_t tavo_samples_num_exited(const tavo_samples* samples) {
  if (samples == nullptr) return null_argument(0);
  return c_call(0, [&] {
    auto* j = exit_journal(default_context(), false);
    return j == nullptr ? 0 : j->num_exited(samples);
  });
}

TAVO_EXPORT const tavo_task_sample* tavo_samples_get_exited(const tavo_samples* samples,
                                                            int32_t index) {
  if (samples == nullptr) return null_argument<const tavo_task_sample*>(nullptr);
  return c_call(static_cast<const tavo_task_sample*>(nullptr), [&] {
    auto* j = exit_journal(default_context(), false);
    return j == nullptr ? nullptr : j->exited(samples, index);
  });
}

TAVO_EXPORT void tavo_samples_exited_delta(const tavo_samples* now, const tavo_samples* before,
                                           tavo_samples* delta) {
  if (now == nullptr || before == nullptr || delta == nullptr) return null_argument();
  c_call([&] {
    auto* j = exit_journal(default_context(), false);
    if (j == nullptr) {
      delta->num_tasks = 0;
      return;
    }
    j->exited_delta(now, before, delta);
  });
}

TAVO_EXPORT uint64_t tavo_samples_exits_lost(const tavo_samples* samples) {
  if (samples == nullptr) return null_argument<uint64_t>(0);
  return c_call(uint64_t{0}, [&] {
    auto* j = exit_journal(default_context(), false);
    return j == nullptr ? uint64_t{0} : j->lost(samples);
  });
}

TAVO_EXPORT const char* tavo_exit_source(void) {
  return c_call("none", [] {
    auto* j = exit_journal(default_context(), false);
    if (j == nullptr || !j->watching()) return "none";
    // Each process source catches exits its own way.
    return std::strcmp(tavo::host::default_process_source(), "bpf-task-iterator") == 0
               ? "bpf-exit-hook"
               : "taskstats";
  });
}

}  // extern "C"
