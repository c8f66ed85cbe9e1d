#include "report_loop.h"

#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "build_rows.h"
#include "emit_report.h"
#include "energy_note.h"
#include "escape.h"
#include "exited_rows.h"
#include "fit_text.h"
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
  if (const PassSource::RecordedTimes* rec = source.recorded_times(); ok && rec != nullptr) {
    t.begin = rec->begin_ns;
    t.end = rec->end_ns;
  }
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

// A replay's notes on where its counters came from, said as the live tool
// said them, again only when a later part of the recording names others.
class RecordedSourceNotes {
 public:
  // Whether the pass just read has power figures.
  bool energy(const PassSource& source, const Options& opt) {
    const history::Sources* s = source.recorded_sources();
    if (s == nullptr) return true;
    if (said_ && *s == said_sources_) return energy_;
    said_ = true;
    energy_source_.assign(s->energy);
    zones_.assign(s->energy_zones);
    process_.assign(s->process);
    network_.assign(s->network);
    said_sources_ = history::Sources{energy_source_, zones_, process_, network_};
    energy_ = s->energy != "none";
    (void)show_energy_source(opt, s->energy, s->energy_zones);
    if ((opt.groups & TAVO_SAMPLE_NETWORK) != 0 && !s->network.empty()) {
      FixedText<1100> line;
      append_terminal(line, s->network);
      std::fprintf(stderr, "tavostat: network: %.*s\n", static_cast<int>(line.size()),
                   line.view().data());
    }
    return energy_;
  }

 private:
  bool said_ = false, energy_ = true;
  std::string energy_source_, zones_, process_, network_;
  history::Sources said_sources_;
};

}  // namespace

uint64_t readable_groups(int32_t pid, uint64_t groups) {
  tavo_task_sample probe;
  // Age is always sampled: without it nothing else is worth probing.
  if (tavo_sample_pid(pid, &probe, 0, TAVO_SAMPLE_AGE) != 0) return 0;
  uint64_t readable = groups & TAVO_SAMPLE_AGE;
  for (uint64_t bit = 1; bit <= TAVO_SAMPLE_WAIT; bit <<= 1) {
    if ((groups & bit) == 0 || bit == TAVO_SAMPLE_AGE) continue;
    if (tavo_sample_pid(pid, &probe, 0, bit | TAVO_SAMPLE_AGE) == 0) readable |= bit;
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

ReportStamp make_stamp(uint64_t elapsed_ns, uint64_t unix_ns) {
  ReportStamp stamp;
  timespec wall{};
  if (unix_ns != 0) {
    wall.tv_sec = static_cast<time_t>(unix_ns / 1000000000ull);
    wall.tv_nsec = static_cast<long>(unix_ns % 1000000000ull);
  } else {
    clock_gettime(CLOCK_REALTIME, &wall);
  }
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
  ExitedRows exited_rows;
  const bool owners = (opt.groups & kGroupUser) != 0 || opt.user_filter;
  const bool commands = (opt.groups & kGroupCommand) != 0;
  const bool names = (opt.groups & TAVO_SAMPLE_NAME) != 0 || !opt.command_regex.empty();
  // One watched process needs neither totals nor a header per report.
  const bool single = opt.pids.size() == 1;

  // A replay has no tracker to ask, and no clock to wait for.
  const bool replay = source.recorded_times() != nullptr;
  NetTotals net_totals((opt.groups & TAVO_SAMPLE_NETWORK) != 0 && !replay);
  PassTime before_time;
  if (!timed_sample(source, stop, before_time)) return 0;
  net_totals.take(source.newer());
  // A replay shows what was recorded: the energy source is the recording's
  // (assumed there when an older recording does not say).
  RecordedSourceNotes recorded;
  bool energy = replay ? recorded.energy(source, opt) : show_energy_source(opt);
  // Once per run, on standard error so that tables and records stay as they
  // are: which kernel source counts the traffic (fixed once the tracker runs).
  if ((opt.groups & TAVO_SAMPLE_NETWORK) != 0 && !replay)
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
    if (!replay) stop.sleep_until(deadline);
    if (stop.requested()) break;
    PassTime now_time;
    if (!timed_sample(source, stop, now_time)) break;
    net_totals.take(source.newer());
    if (replay) energy = recorded.energy(source, opt);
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
    if (!source.recorded_details(rows, owners, commands, names))
      details.annotate(rows, owners, commands, names);
    const size_t live = rows.size();
    if (const tavo_samples* gone = source.exited()) {
      exited_rows.append(*gone, info, energy, rows);
      for (size_t i = live; i < rows.size(); ++i)
        if (rows[i].uid_known) rows[i].user = details.user_name(rows[i].uid);
    }
    exited_rows.keep_owners(std::span<const Row>(rows.data(), live));
    size_t kept = fold_exited(std::span<Row>(rows.data(), filter.apply(rows)));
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
    ReportStamp stamp = make_stamp(info.elapsed_ns, replay ? source.recorded_times()->unix_ns : 0);
    if (!emit_report(stdout, std::span<const Row>(rows.data(), shown), totals, opt, stamp, shape,
                     state)) {
      if (errno != EPIPE) {
        std::fprintf(stderr, "tavostat: cannot write the report: %s\n", std::strerror(errno));
      }
      return 1;
    }
    if (net_totals.enabled() && !replay) note_uncounted_traffic(&uncounted);
    if (opt.count != 0 && ++reports >= opt.count) break;
    source.rotate();
    net_totals.rotate();
    before_time = now_time;
  }
  return 0;
}

}  // namespace tavo::cli
