// Rates of one process over one interval, from the growth record that the
// library's difference gives and the two records it came from.
#ifndef TAVO_CLI_RATES_H
#define TAVO_CLI_RATES_H

#include <cstdint>
#include <string_view>

#include "common/process_counter_table.h"
#include "tavosample.h"

namespace tavo::cli {

// Age is measured in 10 ms ticks of process start time: two ticks of slack
// keep a process that started just before the previous pass from looking new.
inline constexpr uint64_t kAgeSlackNs = 20000000;

struct IntervalInfo {
  uint64_t elapsed_ns = 0;  // between the two passes
  // Uncertainty of elapsed_ns against the ages: tick resolution plus the time
  // the two passes took, since each record is read somewhere inside its pass.
  uint64_t slack_ns = kAgeSlackNs;
  bool age_known = true;  // records carry the AGE group
};

enum class RowState {
  seen,     // in both passes: rates are the growth over the interval
  started,  // began within the interval: rates are its growth since it started
  unknown,  // new, but not how much of its counters fall in the interval
};

struct Rates {
  double cpu = 0, user = 0, system = 0;  // percent of one CPU
  double wakeups = 0;                    // per second
  double wait = 0;                       // percent: run-queue wait over elapsed
  double read = 0, write = 0;            // bytes per second
  double pageins = 0;                    // per second
  double rx = 0, tx = 0;                 // bytes per second
  double gpu = 0;                        // percent
  double energy = 0;                     // joules: the share of the machine's energy
  double power = 0;                      // watts: energy over the interval
  // The extension's rows, by their table names: a gauge's value, a counter's
  // rate per second; and resident memory whole.
#define TAVO_RATE_FIELD(id, group, sgroup, source, reply, rmember, place, ...) \
  TAVO_COUNTER_IF_PLACE(extra, place, double id = 0;)
  TAVO_PROCESS_COUNTERS(TAVO_RATE_FIELD)
#undef TAVO_RATE_FIELD
  double resident = 0;
};

struct Row {
  int32_t pid = 0;
  // The command name (what ps and top show), once ProcessDetails has read
  // it; until then, and where it cannot be read, the record's name.
  std::string_view name;
  std::string_view exe;   // the record's name: the executable's file name
  bool exe_known = true;  // false where only the command name could be read
  uint64_t unread = 0;    // TAVO_UNREAD_*: fields the caller may not read
  bool energy_known = true;  // false with no energy source: power and energy are null
  uint32_t uid = 0;
  bool uid_known = false;
  std::string_view user;     // the owner's name (or number); empty when unknown
  std::string_view command;  // -l: the command line, bytes as the process set them
  RowState state = RowState::seen;
  bool rates_known = false;  // false for unknown rows and a zero interval
  Rates r;
  uint64_t age_ns = 0;
  // Processes that exited within the interval that the row stands for (its
  // name's, folded; its pid only when 1); 0 for a live process.
  uint32_t exited_count = 0;
  // A thread row (-t): `pid` is the thread's id, this its process's. Only
  // the columns a thread has of its own carry rates (thread_has).
  int32_t tgid = 0;
};

// True when a thread row has a figure of its own for the rate `field`: the
// kernel keeps no traffic, energy or GPU time per thread.
bool thread_has(double Rates::*field);

// The rate `field` of `r` is known: its rates are, and a thread row has it.
inline bool rate_known(const Row& r, double Rates::*field) {
  return r.rates_known && (r.tgid == 0 || thread_has(field));
}

// True when the pid in `now` belongs to another process than in `before`: its
// age went down, or it is younger than the interval.
bool is_reused_pid(const tavo_task_sample& now, const tavo_task_sample& before,
                   const IntervalInfo& info);

// `growth`: the difference record of `now` against `before` (or a copy of
// `now` when `before` is null). `now` must outlive the row: its name is
// borrowed.
Row compute_row(const tavo_task_sample& growth, const tavo_task_sample& now,
                const tavo_task_sample* before, const IntervalInfo& info);

// Rates of the counters in `counters` spread over `elapsed_ns` (not 0).
Rates rates_over(const tavo_task_sample& counters, uint64_t elapsed_ns);

// The extension's figures into `r`: gauges from `now`, counters' rates from
// `growth` over `elapsed_ns` (not 0).
void extra_rates(const tavo_task_extra& growth, const tavo_task_extra& now, uint64_t elapsed_ns,
                 Rates* r);

}  // namespace tavo::cli

#endif
