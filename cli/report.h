// The text of one report: table rows for a terminal, JSON lines, CSV. The
// columns come from kColumns; the table's are chosen to fit the terminal.
#ifndef TAVO_CLI_REPORT_H
#define TAVO_CLI_REPORT_H

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "columns.h"
#include "rates.h"
#include "text_buffer.h"

namespace tavo::cli {

// What every row of one report shares.
struct ReportStamp {
  double unix_time = 0;  // wall clock at the end of the newer pass, seconds
  double elapsed_s = 0;  // the interval the rates cover
  char clock[16] = "";   // local "HH:MM:SS" for the table
};

// Longest line any of the formats below writes: every column at full width
// plus a name and a command line escaped at six bytes per byte.
inline constexpr size_t kMaxLineBytes = 8192;

// The table's columns for one terminal width.
struct TableLayout {
  bool clock = true;             // the HH:MM:SS at the start of each line
  bool narrow = false;           // narrow titles and widths
  bool show[kColumnCount] = {};  // the columns printed before the text one
  size_t text = kColumnCount;    // the last column (name or command), or none
  size_t width = 0;              // at most this many columns a line; 0: no limit
};

// The shortest name a layout leaves room for before it narrows or drops a
// column.
inline constexpr size_t kMinNameColumns = 12;

// Columns of `groups` that fit `width` terminal columns (0: every column at
// full width). First every column narrows, then whole columns go, highest
// drop rank first; `sort_column` always stays.
// Without `energy` (no energy source) the power column is left out, unless
// it is the sort column. Without `clock` the lines start with the first
// column (the live screen's clock is in its header).
TableLayout fit_table(uint64_t groups, size_t sort_column, size_t width, bool energy = true,
                      bool clock = true);

// Sums over the rows of a report, for its totals line.
struct ReportTotals {
  size_t processes = 0;  // rows, threads and exited ones included
  size_t exited = 0;
  size_t threads = 0;  // thread rows (-t) among them
  Rates sum;           // over rows whose rates are known
};
void add_to_totals(ReportTotals& t, const Row& r);

// Table: a header, one line per row, a totals line. No line is wider than
// the layout's width.
void append_table_header(TextBuffer& out, const TableLayout& layout, const ReportStamp& stamp);
void append_table_row(TextBuffer& out, const Row& r, const TableLayout& layout,
                      const ReportStamp& stamp);
void append_table_totals(TextBuffer& out, const ReportTotals& totals, const TableLayout& layout,
                         const ReportStamp& stamp);

// One JSON object per row, no line end. Unknown rates are null.
void append_json_row(TextBuffer& out, const Row& r, uint64_t groups, const ReportStamp& stamp);

// CSV header and rows (RFC 4180, CRLF-free: names are escaped first).
void append_csv_header(TextBuffer& out, uint64_t groups);
void append_csv_row(TextBuffer& out, const Row& r, uint64_t groups, const ReportStamp& stamp);

}  // namespace tavo::cli

#endif
