#include "emit_report.h"

namespace tavo::cli {

size_t rows_to_show(const Options& opt, int terminal_rows, bool totals) {
  if (opt.top >= 0) return static_cast<size_t>(opt.top);
  // The blank line, the header, the totals line and the line the cursor
  // waits on.
  const int other_lines = totals ? 4 : 3;
  if (terminal_rows >= other_lines + 1) return static_cast<size_t>(terminal_rows - other_lines);
  if (terminal_rows > 0) return 1;
  return 20;
}

bool emit_report(std::FILE* out, std::span<const Row> rows, const ReportTotals& totals,
                 const Options& opt, const ReportStamp& stamp, const TableShape& shape,
                 ReportState& state) {
  FixedText<kMaxLineBytes> line;
  auto write = [&]() { std::fwrite(line.view().data(), 1, line.size(), out); };
  switch (opt.format) {
    case OutputFormat::table: {
      TableLayout layout = fit_table(opt.groups, opt.sort, shape.width, shape.energy);
      if (shape.header_each || !state.header_written) {
        line.clear();
        if (shape.header_each && state.header_written) line.put('\n');
        append_table_header(line, layout, stamp);
        write();
        state.header_written = true;
      }
      for (const Row& r : rows) {
        line.clear();
        append_table_row(line, r, layout, stamp);
        write();
      }
      if (shape.totals) {
        line.clear();
        append_table_totals(line, totals, layout, stamp);
        write();
      }
      break;
    }
    case OutputFormat::json:
      for (const Row& r : rows) {
        line.clear();
        append_json_row(line, r, opt.groups, stamp);
        line.put('\n');
        write();
      }
      break;
    case OutputFormat::csv:
      if (!state.header_written) {
        line.clear();
        append_csv_header(line, opt.groups);
        write();
        state.header_written = true;
      }
      for (const Row& r : rows) {
        line.clear();
        append_csv_row(line, r, opt.groups, stamp);
        write();
      }
      break;
  }
  return std::fflush(out) == 0 && !std::ferror(out);
}

}  // namespace tavo::cli
