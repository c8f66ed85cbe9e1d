#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

#include "build_rows.h"
#include "emit_report.h"
#include "energy_note.h"
#include "sort_rows.h"
#include "stop_signal.h"
#include "tavosample.h"
#include "watch.h"

namespace tavo::cli {
namespace {

struct pass_time {
  uint64_t begin = 0;
  uint64_t end = 0;
  uint64_t mid() const { return begin + (end - begin) / 2; }
  // The moment the pass's counters stand for. The BPF task iterator reads
  // every process in one go as the pass starts, so the rest of the pass
  // (most of it) comes after; /proc is read through the pass.
  uint64_t reading(bool read_at_start) const { return read_at_start ? begin : mid(); }
};

// The library reads its clock once inside the pass, at a moment we cannot
// see: the middle of the pass is the best estimate, off by at most half of it.
pass_time run_pass(tavo_samples* set) {
  pass_time t;
  t.begin = boottime_ns();
  tavo_samples_sample(set);
  t.end = boottime_ns();
  return t;
}

// Owns the three sets of the loop.
struct sets {
  tavo_samples* a = nullptr;
  tavo_samples* b = nullptr;
  tavo_samples* delta = nullptr;
  ~sets() {
    if (a != nullptr) tavo_samples_destroy(a);
    if (b != nullptr) tavo_samples_destroy(b);
    if (delta != nullptr) tavo_samples_destroy(delta);
  }
};

// Under a table, every process's rates added up, the machine's power among
// them; JSON and CSV carry records of processes only.
bool emit_totals(std::FILE* out, std::span<const row> all, const options& opt,
                 const report_stamp& stamp) {
  if (opt.format != output_format::table) return true;
  fixed_text<kMaxLineBytes> line;
  append_table_total(line, sum_rates(all), opt.groups, stamp);
  std::fwrite(line.view().data(), 1, line.size(), out);
  return std::fflush(out) == 0 && !std::ferror(out);
}

}  // namespace

int watch_all(const options& opt) {
  uint64_t flags = sample_flags(opt);
  sets s;
  s.a = tavo_samples_init(flags);
  if (s.a == nullptr) {
    if (errno == EACCES) {
      std::fputs(
          "tavostat: sampling every process needs root: run it as root, or watch one "
          "of your own processes with -p PID\n",
          stderr);
    } else {
      std::fprintf(stderr, "tavostat: cannot create a sample set: %s\n", std::strerror(errno));
    }
    return 1;
  }
  s.b = tavo_samples_init(flags);
  s.delta = tavo_samples_init(flags);
  if (s.b == nullptr || s.delta == nullptr) {
    std::fprintf(stderr, "tavostat: cannot create a sample set: %s\n", std::strerror(errno));
    return 1;
  }

  show_energy_source(opt);
  const bool read_at_start = std::strcmp(tavo_process_source(), "bpf-task-iterator") == 0;
  tavo_samples* before = s.a;
  tavo_samples* now = s.b;
  pass_time before_time = run_pass(before);
  // Once, not per report: the source is fixed once the tracker has started.
  if ((flags & TAVO_SAMPLE_NETWORK) != 0)
    std::fprintf(stderr, "tavostat: network traffic counted by %s\n", tavo_network_source());
  uint64_t deadline = before_time.begin + opt.interval_ns;
  std::vector<row> rows;
  report_state state;
  uint64_t reports = 0;

  while (!stop_requested()) {
    sleep_until(deadline);
    if (stop_requested()) break;
    pass_time now_time = run_pass(now);
    deadline += opt.interval_ns;
    if (deadline < now_time.end) deadline = now_time.end;  // a slow pass: skip, do not catch up

    interval_info info;
    info.elapsed_ns = now_time.reading(read_at_start) - before_time.reading(read_at_start);
    info.slack_ns = kAgeSlackNs + (before_time.end - before_time.begin) +
                    (now_time.end - now_time.begin);
    tavo_samples_delta(now, before, s.delta);
    build_rows(*now, *before, *s.delta, info, rows);
    size_t shown = sort_rows(rows, opt.sort, rows_to_show(opt, terminal_rows()));
    report_stamp stamp = make_stamp(info.elapsed_ns);
    if (!emit_report(stdout, std::span<const row>(rows.data(), shown), opt, stamp, true, state) ||
        !emit_totals(stdout, rows, opt, stamp)) {
      std::fprintf(stderr, "tavostat: cannot write the report: %s\n", std::strerror(errno));
      return 1;
    }
    if (opt.count != 0 && ++reports >= opt.count) break;
    std::swap(before, now);
    before_time = now_time;
  }
  return 0;
}

}  // namespace tavo::cli
