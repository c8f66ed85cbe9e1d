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
#include "run_summary.h"
#include "sort_rows.h"
#include "tavosample.h"
#include "thread_rows.h"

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

int run_passes(PassSource& source, const Options& opt, const StopSignals& stop, ReportSink& sink) {
  ProcessDetails details;
  ExitedRows exited_rows;
  const bool owners = (opt.groups & kGroupUser) != 0 || opt.user_filter;
  const bool commands = (opt.groups & kGroupCommand) != 0;
  const bool names = (opt.groups & TAVO_SAMPLE_NAME) != 0 || !opt.command_regex.empty();

  // A replay has no tracker to ask, and no clock to wait for.
  const bool replay = source.recorded_times() != nullptr;
  NetTotals net_totals((opt.groups & TAVO_SAMPLE_NETWORK) != 0 && !replay);
  // A pass that fails as a whole (out of memory) is said once for each run
  // of failures and skipped: the older pass stays, so that the next report
  // spans the missed interval instead of showing nothing, then no rates.
  bool failing = false;
  auto failed = [&] {
    const int err = source.pass_error();
    if (err == 0) {
      failing = false;
      return false;
    }
    if (!failing)
      std::fprintf(stderr, "tavostat: a pass failed: %s; the next report spans its interval\n",
                   std::strerror(err));
    failing = true;
    return true;
  };
  PassTime before_time;
  do {
    if (!timed_sample(source, stop, before_time)) return sink.finish();
    if (failed()) stop.sleep_until(before_time.end + sink.interval_ns());
  } while (failing && !stop.requested());
  if (stop.requested()) return sink.finish();
  net_totals.take(source.newer());
  // A replay shows what was recorded: the energy source is the recording's
  // (assumed there when an older recording does not say).
  RecordedSourceNotes recorded;
  bool energy = replay ? recorded.energy(source, opt) : show_energy_source(opt);
  // Once per run, on standard error so that tables and records stay as they
  // are: which kernel source counts the traffic (fixed once the tracker runs).
  if ((opt.groups & TAVO_SAMPLE_NETWORK) != 0 && !replay)
    std::fprintf(stderr, "tavostat: network: %s\n", tavo_network_source());
  sink.started(source.newer());
  const bool at_start = source.reads_at_start();
  source.rotate();
  net_totals.rotate();
  uint64_t deadline = before_time.begin + sink.interval_ns();
  std::vector<Row> rows;
  uint64_t reports = 0;
  uint64_t uncounted = tavo_network_uncounted();

  while (!stop.requested()) {
    if (!replay) sink.wait(deadline, stop);
    if (stop.requested() || sink.ended()) break;
    PassTime now_time;
    if (!timed_sample(source, stop, now_time)) break;
    // The sink may have changed the interval while it waited.
    deadline = now_time.begin + sink.interval_ns();
    if (deadline < now_time.end) deadline = now_time.end;  // a slow pass: skip, do not catch up
    if (failed()) continue;
    net_totals.take(source.newer());
    if (replay) energy = recorded.energy(source, opt);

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
    ReportMoment moment;
    moment.info = info;
    moment.energy = energy;
    moment.recorded_unix_ns = replay ? source.recorded_times()->unix_ns : 0;
    if (!sink.report(rows, moment)) break;
    if (net_totals.enabled() && !replay) note_uncounted_traffic(&uncounted);
    if (opt.count != 0 && ++reports >= opt.count) break;
    source.rotate();
    net_totals.rotate();
    before_time = now_time;
  }
  return sink.finish();
}

namespace {

// The scrolling report: tables, JSON lines or CSV records, on standard output.
class ScrollingReport final : public ReportSink {
 public:
  explicit ScrollingReport(const Options& opt) : opt_(opt), filter_(opt) {}

  bool ok() const { return filter_.ok(); }

  void started(const tavo_samples& first) override {
    if (opt_.threads) threads_.prime(first);
  }

  bool report(std::vector<Row>& all, const ReportMoment& moment) override {
    const IntervalInfo& info = moment.info;
    size_t kept = fold_exited(std::span<Row>(all.data(), filter_.apply(all)));
    std::vector<Row>* rows = &all;
    if (opt_.threads) {
      threads_.expand(std::span<const Row>(all.data(), kept), info, thread_rows_);
      rows = &thread_rows_;
      kept = thread_rows_.size();
    }
    if (opt_.only_active) kept = keep_active(std::span<Row>(rows->data(), kept), opt_.groups);
    const std::span<Row> report(rows->data(), kept);
    if (opt_.summary) summary_.add(report, static_cast<double>(info.elapsed_ns) / 1e9);
    ReportTotals totals;
    for (const Row& r : report) add_to_totals(totals, r);

    // One watched process needs neither totals nor a header per report.
    const bool single = opt_.pids.size() == 1 && !opt_.threads;
    TerminalSize term = stdout_terminal();
    TableShape shape;
    shape.width = static_cast<size_t>(term.columns);
    shape.totals = !single;
    shape.header_each = !single;
    shape.energy = moment.energy;
    energy_ = moment.energy;
    size_t shown = sort_rows(report, opt_.sort, rows_to_show(opt_, term.rows, shape.totals));
    ReportStamp stamp = make_stamp(info.elapsed_ns, moment.recorded_unix_ns);
    if (!emit_report(stdout, std::span<const Row>(rows->data(), shown), totals, opt_, stamp, shape,
                     state_))
      return failed();
    return true;
  }

  uint64_t interval_ns() const override { return opt_.interval_ns; }

  int finish() override {
    if (status_ != 0 || !opt_.summary) return status_;
    return write_summary(stdout, summary_, opt_, energy_) ? 0 : (failed(), 1);
  }

 private:
  bool failed() {
    if (errno != EPIPE)
      std::fprintf(stderr, "tavostat: cannot write the report: %s\n", std::strerror(errno));
    status_ = 1;
    return false;
  }

  const Options& opt_;
  RowFilter filter_;
  ThreadRows threads_;
  std::vector<Row> thread_rows_;
  RunSummary summary_;
  ReportState state_;
  bool energy_ = true;
  int status_ = 0;
};

}  // namespace

bool write_summary(std::FILE* out, const RunSummary& summary, const Options& opt, bool energy) {
  if (summary.empty()) return true;
  std::vector<Row> rows;
  std::vector<double> seconds;
  summary.rows(rows, &seconds);
  size_t kept = rows.size();
  if (opt.only_active) kept = keep_active(std::span<Row>(rows.data(), kept), opt.groups);
  TerminalSize term = stdout_terminal();
  ReportStamp stamp = make_stamp(0);
  std::snprintf(stamp.clock, sizeof stamp.clock, "Average:");
  if (opt.format == OutputFormat::json) {
    // Each object's elapsed_s is the time its averages cover.
    FixedText<kMaxLineBytes> line;
    for (size_t i = 0; i < kept; ++i) {
      line.clear();
      stamp.elapsed_s = seconds[i];
      append_json_row(line, rows[i], opt.groups, stamp);
      line.truncate(line.size() - 1);
      line.put(",\"average\":true}\n");
      std::fwrite(line.view().data(), 1, line.size(), out);
    }
    return std::fflush(out) == 0 && !std::ferror(out);
  }
  const size_t shown = sort_rows(std::span<Row>(rows.data(), kept), opt.sort,
                                 opt.top > 0 ? static_cast<size_t>(opt.top) : 0);
  TableShape shape;
  shape.width = static_cast<size_t>(term.columns);
  shape.totals = false;
  shape.energy = energy;
  // The clock column says "Average:" where the terminal leaves room for it.
  std::fputs("\nAverages over the run:\n", out);
  ReportState state;
  return emit_report(out, std::span<const Row>(rows.data(), shown), ReportTotals{}, opt, stamp,
                     shape, state);
}

int run_reports(PassSource& source, const Options& opt, const StopSignals& stop) {
  ScrollingReport sink(opt);
  if (!sink.ok()) {
    std::fputs("tavostat: cannot compile the -C pattern\n", stderr);
    return 1;
  }
  return run_passes(source, opt, stop, sink);
}

}  // namespace tavo::cli
