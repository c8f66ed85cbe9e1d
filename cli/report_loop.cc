#include "report_loop.h"

#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "build_rows.h"
#include "emit_report.h"
#include "energy_note.h"
#include "net_totals.h"
#include "process_details.h"
#include "row_filter.h"
#include "sort_rows.h"
#include "tavosample.h"

namespace tavo::cli {
namespace {

struct PassTime {
  uint64_t begin = 0;
  uint64_t end = 0;
  uint64_t mid() const { return begin + (end - begin) / 2; }
  // The moment the pass's counters stand for.
  uint64_t reading(bool at_start) const { return at_start ? begin : mid(); }
};

// The library reads its clock inside the pass, at moments we cannot see:
// unless the source reads every process at the start, the middle of the pass
// is the best estimate, off by at most half of it.
bool timed_sample(PassSource& source, const StopSignals& stop, PassTime& t) {
  t.begin = boottime_ns();
  bool ok = source.sample(stop);
  t.end = boottime_ns();
  return ok;
}

// Traffic the tracker could credit to no process is missing from every rate
// shown: said on standard error whenever it grows, with the growth.
void note_uncounted_traffic(uint64_t* seen) {
  const uint64_t now = tavo_network_uncounted();
  if (now <= *seen) return;
  std::fprintf(stderr,
               "tavostat: network: %llu send/receive calls or closing sockets not counted "
               "(%llu since start): rates are short by their bytes\n",
               static_cast<unsigned long long>(now - *seen), static_cast<unsigned long long>(now));
  *seen = now;
}

}  // namespace

uint64_t readable_groups(int32_t pid, uint64_t groups) {
  // A group whose fields are only partly the caller's still counts: the
  // sweep marks the rest.
  auto readable_with = [pid](uint64_t flags) {
    tavo_task_sample probe;
    tavo_task_extra extra{};
    extra.size = sizeof extra;
    uint64_t unread = 0;
    return tavo_sample_pid_extra(pid, &probe, &extra, 0, flags, &unread) == 0;
  };
  // Age is always sampled: without it nothing else is worth probing.
  if (!readable_with(TAVO_SAMPLE_AGE)) return 0;
  uint64_t readable = groups & TAVO_SAMPLE_AGE;
  for (uint64_t bit = 1; bit <= kLibraryGroups; bit <<= 1) {
    if ((groups & kLibraryGroups & bit) == 0 || bit == TAVO_SAMPLE_AGE) continue;
    if (readable_with(bit | TAVO_SAMPLE_AGE)) readable |= bit;
  }
  return readable;
}

TerminalSize stdout_terminal() {
  TerminalSize size;
  if (isatty(STDOUT_FILENO) == 0) return size;
  winsize ws{};
  if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) != 0) return size;
  size.rows = ws.ws_row;
  size.columns = ws.ws_col;
  return size;
}

ReportStamp make_stamp(uint64_t elapsed_ns) {
  ReportStamp stamp;
  timespec wall{};
  clock_gettime(CLOCK_REALTIME, &wall);
  stamp.unix_time = static_cast<double>(wall.tv_sec) + static_cast<double>(wall.tv_nsec) / 1e9;
  stamp.elapsed_s = static_cast<double>(elapsed_ns) / 1e9;
  tm local{};
  if (localtime_r(&wall.tv_sec, &local) != nullptr) {
    strftime(stamp.clock, sizeof stamp.clock, "%H:%M:%S", &local);
  }
  return stamp;
}

int run_reports(PassSource& source, const Options& opt, const StopSignals& stop) {
  RowFilter filter(opt);
  if (!filter.ok()) {
    std::fputs("tavostat: cannot compile the -C pattern\n", stderr);
    return 1;
  }
  ProcessDetails details;
  const bool owners = (opt.groups & kGroupUser) != 0 || opt.user_filter;
  const bool commands = (opt.groups & kGroupCommand) != 0;
  const bool names = (opt.groups & TAVO_SAMPLE_NAME) != 0 || !opt.command_regex.empty();
  // One watched process needs neither totals nor a header per report.
  const bool single = opt.pids.size() == 1;

  NetTotals net_totals((opt.groups & TAVO_SAMPLE_NETWORK) != 0);
  PassTime before_time;
  if (!timed_sample(source, stop, before_time)) return 0;
  net_totals.take(source.newer());
  const bool energy = show_energy_source(opt);
  // Once per run, on standard error so that tables and records stay as they
  // are: which kernel source counts the traffic (fixed once the tracker runs).
  if ((opt.groups & TAVO_SAMPLE_NETWORK) != 0)
    std::fprintf(stderr, "tavostat: network: %s\n", tavo_network_source());
  const bool at_start = source.reads_at_start();
  source.rotate();
  net_totals.rotate();
  uint64_t deadline = before_time.begin + opt.interval_ns;
  std::vector<Row> rows;
  ReportState state;
  uint64_t reports = 0;
  uint64_t uncounted = tavo_network_uncounted();

  while (!stop.requested()) {
    stop.sleep_until(deadline);
    if (stop.requested()) break;
    PassTime now_time;
    if (!timed_sample(source, stop, now_time)) break;
    net_totals.take(source.newer());
    deadline += opt.interval_ns;
    if (deadline < now_time.end) deadline = now_time.end;  // a slow pass: skip, do not catch up

    IntervalInfo info;
    info.elapsed_ns = now_time.reading(at_start) - before_time.reading(at_start);
    info.slack_ns =
        kAgeSlackNs + (before_time.end - before_time.begin) + (now_time.end - now_time.begin);
    source.difference();
    build_rows(source.newer(), source.older(), source.delta(), info, rows, &net_totals);
    for (Row& r : rows) {
      r.unread = source.unread_of(r.pid);
      r.exe_known = (r.unread & TAVO_UNREAD_EXE) == 0;
      r.energy_known = energy;
    }
    details.annotate(rows, owners, commands, names);
    size_t kept = filter.apply(rows);
    ReportTotals totals;
    for (size_t i = 0; i < kept; ++i) add_to_totals(totals, rows[i]);

    TerminalSize term = stdout_terminal();
    TableShape shape;
    shape.width = static_cast<size_t>(term.columns);
    shape.totals = !single;
    shape.header_each = !single;
    shape.energy = energy;
    size_t shown = sort_rows(std::span<Row>(rows.data(), kept), opt.sort,
                             rows_to_show(opt, term.rows, shape.totals));
    ReportStamp stamp = make_stamp(info.elapsed_ns);
    if (!emit_report(stdout, std::span<const Row>(rows.data(), shown), totals, opt, stamp, shape,
                     state)) {
      if (errno != EPIPE) {
        std::fprintf(stderr, "tavostat: cannot write the report: %s\n", std::strerror(errno));
      }
      return 1;
    }
    if (net_totals.enabled()) note_uncounted_traffic(&uncounted);
    if (opt.count != 0 && ++reports >= opt.count) break;
    source.rotate();
    net_totals.rotate();
    before_time = now_time;
  }
  return 0;
}

}  // namespace tavo::cli
