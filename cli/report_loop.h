// The loop of a run: sample, difference, rows, filters, report, sleep.
#ifndef TAVO_CLI_REPORT_LOOP_H
#define TAVO_CLI_REPORT_LOOP_H

#include <cstdint>
#include <cstdio>
#include <vector>

#include "options.h"
#include "pass_source.h"
#include "report.h"
#include "run_summary.h"
#include "stop_signal.h"

namespace tavo::cli {

// Exit status of a run: 0 at the end of count, after a stop signal, or when
// the watched processes have gone; 1 when the output fails (a closed pipe
// included, then without a message).
int run_reports(PassSource& source, const Options& opt, const StopSignals& stop);

// The library's groups the tool samples, the extension's among them.
inline constexpr uint64_t kLibraryGroups = TAVO_SAMPLE_ALL | TAVO_SAMPLE_EXTRA;
// What one report stands for, beside its rows.
struct ReportMoment {
  IntervalInfo info;
  bool energy = true;             // the machine has an energy source
  uint64_t recorded_unix_ns = 0;  // a replay's recorded wall clock; 0 live
};

// What a run does with its reports: the scrolling output, or the live screen.
class ReportSink {
 public:
  virtual ~ReportSink() = default;
  // After the first pass (`first`), before the first report.
  virtual void started(const tavo_samples& first) { (void)first; }
  // One report: every row of the pass (owners and command lines filled as
  // the options ask), none filtered yet; valid until the next pass. The
  // network totals of the pass made them. False ends the run.
  virtual bool report(std::vector<Row>& rows, const ReportMoment& moment) = 0;
  // Until the next pass is due at `deadline_ns` (or a stop); the sink may
  // return early to have it taken at once.
  virtual void wait(uint64_t deadline_ns, const StopSignals& stop) {
    stop.sleep_until(deadline_ns);
  }
  virtual uint64_t interval_ns() const = 0;
  // True once the sink wants no more passes (the screen's quit key).
  virtual bool ended() const { return false; }
  // After the last report, whatever ended the run; the run's exit status.
  virtual int finish() { return 0; }
};

// --summary's averages: a blank line, a header and one "Average:" line per
// entry (JSON: objects with "average": true). False when `out` failed.
// Without `energy` the power column is left out, as in the reports.
bool write_summary(std::FILE* out, const RunSummary& summary, const Options& opt,
                   bool energy = true);

// The passes of a run fed to `sink` until a stop, the end of count, the
// watched processes' end or the sink's refusal; the status of sink.finish().
int run_passes(PassSource& source, const Options& opt, const StopSignals& stop, ReportSink& sink);

// The TAVO_SAMPLE_* groups of `groups` that `pid` lets the caller read, each
// tried alone; 0 when not even its age can be read.
uint64_t readable_groups(int32_t pid, uint64_t groups);

// Terminal size of standard output; 0 and 0 when it is not a terminal.
struct TerminalSize {
  int rows = 0;
  int columns = 0;
};
TerminalSize stdout_terminal();

// The stamp of a report that ends now (or at `unix_ns`, when not 0) over
// `elapsed_ns`.
ReportStamp make_stamp(uint64_t elapsed_ns, uint64_t unix_ns = 0);

}  // namespace tavo::cli

#endif
