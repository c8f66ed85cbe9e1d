// Writes one report to a stream in the chosen format.
#ifndef TAVO_CLI_EMIT_REPORT_H
#define TAVO_CLI_EMIT_REPORT_H

#include <cstdio>
#include <span>

#include "options.h"
#include "rates.h"
#include "report.h"

namespace tavo::cli {

struct report_state {
  bool header_written = false;  // CSV: once per run; table: once with -p
};

// Rows per report for `opt.top`: all when 0; when unset, what fits a
// terminal of `terminal_rows` lines (0 when output is not a terminal) or 20.
size_t rows_to_show(const options& opt, int terminal_rows);

// Writes `rows` (already sorted and cut) and flushes, so that a reader at the
// other end of a pipe sees every report as it ends. A table gets a blank
// line and a header before every report when `header_each_report`. Returns
// false when the stream failed.
bool emit_report(std::FILE* out, std::span<const row> rows, const options& opt,
                 const report_stamp& stamp, bool header_each_report, report_state& state);

}  // namespace tavo::cli

#endif
