// Writes one report to a stream in the chosen format.
#ifndef TAVO_CLI_EMIT_REPORT_H
#define TAVO_CLI_EMIT_REPORT_H

#include <cstdio>
#include <span>

#include "options.h"
#include "rates.h"
#include "report.h"

namespace tavo::cli {

struct ReportState {
  bool header_written = false;  // CSV: once per run; table: once with -p
};

// How a table report is laid out on this terminal.
struct TableShape {
  size_t width = 0;         // terminal columns, 0 when output is not a terminal
  bool totals = true;       // a totals line after the rows
  bool header_each = true;  // a blank line and a header before every report
  bool energy = true;       // an energy source: the power column has figures
};

// Rows per report for `opt.top`: all when 0; when unset, what fits a
// terminal of `terminal_rows` lines (0 when output is not a terminal) beside
// the blank line, the header and, with `totals`, the totals line; else 20.
size_t rows_to_show(const Options& opt, int terminal_rows, bool totals = true);

// Writes `rows` (already sorted and cut) and flushes, so that a reader at the
// other end of a pipe sees every report as it ends. `totals` (over every row
// of the report, shown or not) ends a table when `shape.totals`. Returns
// false when the stream failed.
bool emit_report(std::FILE* out, std::span<const Row> rows, const ReportTotals& totals,
                 const Options& opt, const ReportStamp& stamp, const TableShape& shape,
                 ReportState& state);

}  // namespace tavo::cli

#endif
