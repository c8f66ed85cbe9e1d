#include "emit_report.h"

namespace tavo::cli {

size_t rows_to_show(const options& opt, int terminal_rows) {
  if (opt.top >= 0) return static_cast<size_t>(opt.top);
  constexpr int kHeaderLines = 2;  // the blank line and the header
  if (terminal_rows > kHeaderLines + 1) return static_cast<size_t>(terminal_rows - kHeaderLines - 1);
  if (terminal_rows > 0) return 1;
  return 20;
}

bool emit_report(std::FILE* out, std::span<const row> rows, const options& opt,
                 const report_stamp& stamp, bool header_each_report, report_state& state) {
  fixed_text<kMaxLineBytes> line;
  auto write = [&]() { std::fwrite(line.view().data(), 1, line.size(), out); };
  switch (opt.format) {
    case output_format::table:
      if (header_each_report || !state.header_written) {
        line.clear();
        if (header_each_report && state.header_written) line.put('\n');
        append_table_header(line, opt.groups, stamp);
        write();
        state.header_written = true;
      }
      for (const row& r : rows) {
        line.clear();
        append_table_row(line, r, opt.groups, stamp);
        write();
      }
      break;
    case output_format::json:
      for (const row& r : rows) {
        line.clear();
        append_json_row(line, r, opt.groups, stamp);
        line.put('\n');
        write();
      }
      break;
    case output_format::csv:
      if (!state.header_written) {
        line.clear();
        append_csv_header(line, opt.groups);
        write();
        state.header_written = true;
      }
      for (const row& r : rows) {
        line.clear();
        append_csv_row(line, r, opt.groups, stamp);
        write();
      }
      break;
  }
  return std::fflush(out) == 0 && !std::ferror(out);
}

}  // namespace tavo::cli
