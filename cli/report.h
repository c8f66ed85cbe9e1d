// The text of one report: table rows for a terminal, JSON lines, CSV.
#ifndef TAVO_CLI_REPORT_H
#define TAVO_CLI_REPORT_H

#include <cstdint>
#include <string_view>

#include "rates.h"
#include "text_buffer.h"

namespace tavo::cli {

// What every row of one report shares.
struct report_stamp {
  double unix_time = 0;   // wall clock at the end of the newer pass, seconds
  double elapsed_s = 0;   // the interval the rates cover
  char clock[16] = "";    // local "HH:MM:SS" for the table
};

// Longest line any of the formats below writes: every column at full width
// plus a name escaped at six bytes per byte.
inline constexpr size_t kMaxLineBytes = 2048;

// Table: a header, then one line per row; `groups` picks the columns.
void append_table_header(text_buffer& out, uint64_t groups, const report_stamp& stamp);
void append_table_row(text_buffer& out, const row& r, uint64_t groups, const report_stamp& stamp);
// The totals line under a table report: `total` is sum_rates of every row,
// shown or not (the machine's power among them).
void append_table_total(text_buffer& out, const rates& total, uint64_t groups,
                        const report_stamp& stamp);

// One JSON object per row, no line end. Unknown rates are null.
void append_json_row(text_buffer& out, const row& r, uint64_t groups, const report_stamp& stamp);

// CSV header and rows (RFC 4180, CRLF-free: names are escaped first).
void append_csv_header(text_buffer& out, uint64_t groups);
void append_csv_row(text_buffer& out, const row& r, uint64_t groups, const report_stamp& stamp);

}  // namespace tavo::cli

#endif
