// Every per-process quantity: one row each, as the host operations are one
// row of host_ops.h. The sample groups' masks, the seam's replies and their
// fill, the record and extension difference, tavostat's columns and keys and
// the exporter's families are expanded from these rows, so that a quantity
// cannot be renamed or forgotten on its way. A row reads
//
//   X(id, sample group, source group, source member,
//     reply, reply member, place, member,
//     kind, unit, column title, key, exporter family)
//
//   source group   the ProcessSource group that reads it (process_source.h);
//   source member  from(its ProcessCounters member); `none` where the row is filled
//                  elsewhere (the network tracker) or derived (age, QoS time);
//   reply          the seam reply that carries it: power, wait, rusage
//                  (host.h), counters (the extension's own task_info flavor),
//                  or none;
//   place/member   `record` and a tavo_task_sample member, or `extra` and a
//                  tavo_task_extra member;
//   kind           counter (only grows: a difference holds its growth) or
//                  gauge (a difference holds the newer value);
//   unit           ns, bytes, count, nj, letter;
//   title/key      tavostat's column title and JSON/CSV key (empty: none of
//                  its own, or shown through a derived column);
//   family         the exporter's family (empty: none).
//
// Header-only and free of the sampler's types: libtavoenergy expands the
// record rows too. Names in the columns are tokens, meaningful only to the
// expansions that use them.
#pragma once

// clang-format off
#define TAVO_PROCESS_COUNTERS(X)                                                                   \
  /* --- The fixed record --------------------------------------------------------------- */      \
  X(user_time, TAVO_SAMPLE_CPU, kGroupTimes, from(user_ns),                                              \
    power, cpu_energy.total_user, record, power.total_user,                                        \
    counter, ns, "%USR", "user_percent", "tavo_process_cpu_seconds")                               \
  X(system_time, TAVO_SAMPLE_CPU, kGroupTimes, from(system_ns),                                          \
    power, cpu_energy.total_system, record, power.total_system,                                    \
    counter, ns, "%SYS", "system_percent", "tavo_process_cpu_seconds")                             \
  X(voluntary_switches, TAVO_SAMPLE_CPU, kGroupSwitches, from(voluntary_switches),                       \
    power, cpu_energy.task_interrupt_wakeups, record, power.task_interrupt_wakeups,                \
    counter, count, "WAKE/s", "wakeups_per_s", "tavo_process_voluntary_context_switches")          \
  X(platform_idle_wakeups, TAVO_SAMPLE_CPU, kGroupTimes, none,                                     \
    power, cpu_energy.task_platform_idle_wakeups, record, power.task_platform_idle_wakeups,        \
    counter, count, "", "", "")                                                                    \
  X(timer_wakeups_1, TAVO_SAMPLE_CPU, kGroupTimes, none,                                           \
    power, cpu_energy.task_timer_wakeups_bin_1, record, power.task_timer_wakeups_bin_1,            \
    counter, count, "", "", "")                                                                    \
  X(timer_wakeups_2, TAVO_SAMPLE_CPU, kGroupTimes, none,                                           \
    power, cpu_energy.task_timer_wakeups_bin_2, record, power.task_timer_wakeups_bin_2,            \
    counter, count, "", "", "")                                                                    \
  X(rx_packets, TAVO_SAMPLE_NETWORK, 0, none, none, -, record, network.rx_packets,                 \
    counter, count, "", "", "tavo_process_network_receive_packets")                                \
  X(tx_packets, TAVO_SAMPLE_NETWORK, 0, none, none, -, record, network.tx_packets,                 \
    counter, count, "", "", "tavo_process_network_transmit_packets")                               \
  X(rx_bytes, TAVO_SAMPLE_NETWORK, 0, none, none, -, record, network.rx_bytes,                     \
    counter, bytes, "RX/s", "rx_bytes_per_s", "tavo_process_network_receive_bytes")                \
  X(tx_bytes, TAVO_SAMPLE_NETWORK, 0, none, none, -, record, network.tx_bytes,                     \
    counter, bytes, "TX/s", "tx_bytes_per_s", "tavo_process_network_transmit_bytes")               \
  X(run_queue_wait, TAVO_SAMPLE_WAIT, kGroupSwitches, from(run_queue_wait_ns),                           \
    wait, total_wait_state_time, record, wait_state.total_wait_state_time,                         \
    counter, ns, "%WAIT", "wait_percent", "tavo_process_run_queue_wait_seconds")                   \
  X(forced_idle_wait, TAVO_SAMPLE_WAIT, kGroupSwitches, none,                                      \
    wait, total_wait_sfi_state_time, record, wait_state.total_wait_sfi_state_time,                 \
    counter, ns, "", "", "")                                                                       \
  X(qos_time_0, TAVO_SAMPLE_CPU, kGroupTimes, none, rusage, ri_cpu_time_qos_default,               \
    record, cpu_time_qos[0], counter, ns, "", "", "")                                              \
  X(qos_time_1, TAVO_SAMPLE_CPU, kGroupTimes, none, rusage, ri_cpu_time_qos_maintenance,           \
    record, cpu_time_qos[1], counter, ns, "", "", "")                                              \
  X(qos_time_2, TAVO_SAMPLE_CPU, kGroupTimes, none, rusage, ri_cpu_time_qos_background,            \
    record, cpu_time_qos[2], counter, ns, "", "", "")                                              \
  X(qos_time_3, TAVO_SAMPLE_CPU, kGroupTimes, none, rusage, ri_cpu_time_qos_utility,               \
    record, cpu_time_qos[3], counter, ns, "", "", "")                                              \
  X(qos_time_4, TAVO_SAMPLE_CPU, kGroupTimes, none, rusage, ri_cpu_time_qos_legacy,                \
    record, cpu_time_qos[4], counter, ns, "", "", "")                                              \
  X(qos_time_5, TAVO_SAMPLE_CPU, kGroupTimes, none, rusage, ri_cpu_time_qos_user_initiated,        \
    record, cpu_time_qos[5], counter, ns, "", "", "")                                              \
  X(qos_time_6, TAVO_SAMPLE_CPU, kGroupTimes, none, rusage, ri_cpu_time_qos_user_interactive,      \
    record, cpu_time_qos[6], counter, ns, "", "", "")                                              \
  X(disk_read, TAVO_SAMPLE_DISK, kGroupIo, from(read_bytes), rusage, ri_diskio_bytesread,                \
    record, diskio_bytesread, counter, bytes, "READ/s", "read_bytes_per_s",                        \
    "tavo_process_disk_read_bytes")                                                                \
  X(disk_written, TAVO_SAMPLE_DISK, kGroupIo, from(write_bytes), rusage, ri_diskio_byteswritten,         \
    record, diskio_byteswritten, counter, bytes, "WRITE/s", "write_bytes_per_s",                   \
    "tavo_process_disk_written_bytes")                                                             \
  X(major_faults, TAVO_SAMPLE_DISK, kGroupTimes, from(major_faults), rusage, ri_pageins,                 \
    record, pageins, counter, count, "PGIN/s", "pageins_per_s", "tavo_process_major_page_faults")  \
  X(gpu_time, TAVO_SAMPLE_GPU, kGroupGpu, from(gpu_ns), power, gpu_energy.task_gpu_utilisation,          \
    record, gpu_utilisation, counter, ns, "%GPU", "gpu_percent", "tavo_process_gpu_seconds")       \
  X(energy, TAVO_SAMPLE_CPU, kGroupEnergy, from(energy_nj), power, task_energy,                          \
    record, task_energy, counter, nj, "", "energy_joules", "tavo_process_energy_joules")           \
  X(performance_time, TAVO_SAMPLE_CPU, kGroupTimes, from(performance_ns), power, task_ptime,             \
    record, task_ptime, counter, ns, "", "", "")                                                   \
  X(pset_switches, TAVO_SAMPLE_CPU, kGroupTimes, none, power, task_pset_switches,                  \
    record, task_pset_switches, counter, count, "", "", "")                                        \
  X(age, TAVO_SAMPLE_AGE, kGroupTimes, none, rusage, ri_proc_start_abstime,                        \
    record, age, gauge, ns, "AGE", "age_s", "")                                                    \
  /* --- The extension record ------------------------------------------------------------ */     \
  X(resident_anon, TAVO_SAMPLE_MEMORY, kGroupMemory, from(resident_anon_bytes),                          \
    counters, resident_anon, extra, resident_anon, gauge, bytes, "", "rss_anon_bytes",             \
    "tavo_process_resident_anonymous_memory_bytes")                                                \
  X(resident_file, TAVO_SAMPLE_MEMORY, kGroupMemory, from(resident_file_bytes),                          \
    counters, resident_file, extra, resident_file, gauge, bytes, "", "rss_file_bytes", "")         \
  X(resident_shared, TAVO_SAMPLE_MEMORY, kGroupMemory, from(resident_shared_bytes),                      \
    counters, resident_shared, extra, resident_shared, gauge, bytes, "", "rss_shared_bytes", "")   \
  X(swap, TAVO_SAMPLE_MEMORY, kGroupMemory, from(swap_bytes),                                            \
    counters, swap, extra, swap, gauge, bytes, "", "swap_bytes", "tavo_process_swap_bytes")        \
  X(virtual_size, TAVO_SAMPLE_MEMORY, kGroupMemory, from(virtual_bytes),                                 \
    counters, virtual_size, extra, virtual_size, gauge, bytes, "VSZ", "vsz_bytes",                 \
    "tavo_process_virtual_memory_bytes")                                                           \
  X(threads, TAVO_SAMPLE_MEMORY, kGroupMemory, from(threads),                                            \
    counters, threads, extra, threads, gauge, count, "THR", "threads", "tavo_process_threads")     \
  X(open_fds, TAVO_SAMPLE_MEMORY, kGroupMemory, from(open_fds),                                          \
    counters, open_fds, extra, open_fds, gauge, count, "FD", "fds", "tavo_process_open_fds")       \
  X(minor_faults, TAVO_SAMPLE_MEMORY, kGroupMemory, from(minor_faults),                                  \
    counters, minor_faults, extra, minor_faults, counter, count, "MINF/s", "minor_faults_per_s",   \
    "tavo_process_minor_page_faults")                                                              \
  X(involuntary_switches, TAVO_SAMPLE_MEMORY, kGroupMemory, from(involuntary_switches),                  \
    counters, involuntary_switches, extra, involuntary_switches, counter, count, "PREEMPT/s",      \
    "involuntary_switches_per_s", "tavo_process_involuntary_context_switches")                     \
  X(state, TAVO_SAMPLE_MEMORY, kGroupMemory, from(state),                                                \
    counters, state, extra, state, gauge, letter, "", "", "")                                      \
  X(proportional_size, TAVO_SAMPLE_PSS, kGroupPss, from(proportional_bytes),                             \
    counters, proportional_size, extra, proportional_size, gauge, bytes, "PSS", "pss_bytes",       \
    "tavo_process_proportional_memory_bytes")                                                      \
  X(unique_size, TAVO_SAMPLE_PSS, kGroupPss, from(unique_bytes),                                         \
    counters, unique_size, extra, unique_size, gauge, bytes, "USS", "uss_bytes",                   \
    "tavo_process_unique_memory_bytes")
// clang-format on

// Resident memory is the sum of three rows (as the kernel's own RSS is):
// tavostat's RSS column, -s rss and the exporter's resident family show it
// whole. Its title, key and family live here, beside the rows they sum.
#define TAVO_RESIDENT_TITLE "RSS"
#define TAVO_RESIDENT_KEY "rss_bytes"
#define TAVO_RESIDENT_FAMILY "tavo_process_resident_memory_bytes"

// Dispatch helpers: TAVO_COUNTER_IF_PLACE(want, place, code) keeps `code` for
// rows of that place only; likewise for a kind and a reply.
#define TAVO_COUNTER_PLACE_record_record(...) __VA_ARGS__
#define TAVO_COUNTER_PLACE_record_extra(...)
#define TAVO_COUNTER_PLACE_extra_record(...)
#define TAVO_COUNTER_PLACE_extra_extra(...) __VA_ARGS__
#define TAVO_COUNTER_IF_PLACE(want, place, ...) TAVO_COUNTER_PLACE_##want##_##place(__VA_ARGS__)

#define TAVO_COUNTER_KIND_counter_counter(...) __VA_ARGS__
#define TAVO_COUNTER_KIND_counter_gauge(...)
#define TAVO_COUNTER_KIND_gauge_counter(...)
#define TAVO_COUNTER_KIND_gauge_gauge(...) __VA_ARGS__
#define TAVO_COUNTER_IF_KIND(want, kind, ...) TAVO_COUNTER_KIND_##want##_##kind(__VA_ARGS__)

#define TAVO_COUNTER_REPLY_power_power(...) __VA_ARGS__
#define TAVO_COUNTER_REPLY_power_wait(...)
#define TAVO_COUNTER_REPLY_power_rusage(...)
#define TAVO_COUNTER_REPLY_power_counters(...)
#define TAVO_COUNTER_REPLY_power_none(...)
#define TAVO_COUNTER_REPLY_wait_power(...)
#define TAVO_COUNTER_REPLY_wait_wait(...) __VA_ARGS__
#define TAVO_COUNTER_REPLY_wait_rusage(...)
#define TAVO_COUNTER_REPLY_wait_counters(...)
#define TAVO_COUNTER_REPLY_wait_none(...)
#define TAVO_COUNTER_REPLY_rusage_power(...)
#define TAVO_COUNTER_REPLY_rusage_wait(...)
#define TAVO_COUNTER_REPLY_rusage_rusage(...) __VA_ARGS__
#define TAVO_COUNTER_REPLY_rusage_counters(...)
#define TAVO_COUNTER_REPLY_rusage_none(...)
#define TAVO_COUNTER_REPLY_counters_power(...)
#define TAVO_COUNTER_REPLY_counters_wait(...)
#define TAVO_COUNTER_REPLY_counters_rusage(...)
#define TAVO_COUNTER_REPLY_counters_counters(...) __VA_ARGS__
#define TAVO_COUNTER_REPLY_counters_none(...)
#define TAVO_COUNTER_IF_REPLY(want, reply, ...) TAVO_COUNTER_REPLY_##want##_##reply(__VA_ARGS__)

// A row's source as a pointer to its ProcessCounters member, or nullptr for
// `none`; for expansions that see ProcessCounters.
#define TAVO_COUNTER_SOURCE_none nullptr
#define TAVO_COUNTER_SOURCE_from(member) &::tavo::host::ProcessCounters::member
#define TAVO_COUNTER_SOURCE(source) TAVO_COUNTER_SOURCE_##source
