#include "report.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "escape.h"
#include "fit_text.h"
#include "tavosample.h"
#include "units.h"

namespace tavo::cli {
namespace {

constexpr size_t kClockColumns = 8;
constexpr size_t kTextGap = 2;  // spaces before the text column

bool is_new(const Row& r) { return r.state != RowState::seen; }

// A row for several exited processes: it has no pid of its own.
bool is_folded(const Row& r) { return r.exited_count > 1; }

bool is_text(CellKind k) { return k == CellKind::name || k == CellKind::command; }

bool is_rate(const Column& c) { return c.field != nullptr; }

int cell_width(const Column& c, const TableLayout& layout) {
  return layout.narrow ? c.narrow_width : c.width;
}

// Columns of everything but the text column's own text.
size_t fixed_columns(const TableLayout& layout) {
  size_t n = layout.clock ? kClockColumns : 0;
  bool first = true;
  for (size_t i = 0; i < kColumnCount; ++i) {
    if (!layout.show[i]) continue;
    // The pid column follows the clock without a gap, as its width holds one.
    n += static_cast<size_t>(cell_width(kColumns[i], layout)) + (first ? 0 : 1);
    first = false;
  }
  if (layout.text != kColumnCount) n += kTextGap;
  return n;
}

bool fits(const TableLayout& layout) {
  size_t need = fixed_columns(layout) + (layout.text != kColumnCount ? kMinNameColumns : 0);
  return need <= layout.width;
}

void put_right(TextBuffer& out, std::string_view text, int width) {
  for (int i = static_cast<int>(text.size()); i < width; ++i) out.put(' ');
  out.put(text);
}

void put_left_cut(TextBuffer& out, std::string_view text, int width) {
  size_t used = append_cut(out, text, static_cast<size_t>(width));
  for (size_t i = used; i < static_cast<size_t>(width); ++i) out.put(' ');
}

// A percentage too wide for its cell loses its decimal, then takes a K: a
// cell that overflows would shift every column after it.
void put_rate(TextBuffer& cell, const Column& c, double v, int width) {
  if (c.kind == CellKind::watts) {
    append_watts(cell, v);
    return;
  }
  // A gauge's count below the first unit is whole.
  if (c.kind == CellKind::number && v < 1000) {
    cell.printf("%.0f", v);
    return;
  }
  if (c.kind != CellKind::percent) {
    append_human(cell, v, c.kind == CellKind::bytes || c.kind == CellKind::size ? 1024.0 : 1000.0);
    return;
  }
  size_t start = cell.size();
  append_percent(cell, v);
  if (cell.size() - start <= static_cast<size_t>(width)) return;
  cell.truncate(start);
  cell.printf("%.0f", v);
  if (cell.size() - start <= static_cast<size_t>(width)) return;
  cell.truncate(start);
  append_human(cell, v, 1000.0);
}

// The line so far (starting at `start`) cut to the layout's width: cells
// wider than their column can push it past the edge.
void clamp_line(TextBuffer& out, size_t start, const TableLayout& layout) {
  if (layout.width == 0) return;
  std::string_view line = out.view().substr(start);
  if (text_columns(line) <= layout.width) return;
  FixedText<kMaxLineBytes> whole;
  whole.put(line);
  out.truncate(start);
  append_cut(out, whole.view(), layout.width);
}

// The text column: whatever room the line has left, at least one column.
void put_text(TextBuffer& out, size_t start, std::string_view escaped, const TableLayout& layout) {
  out.put("  ");
  if (layout.width == 0) {
    out.put(escaped);
    return;
  }
  size_t used = text_columns(out.view().substr(start));
  size_t room = used < layout.width ? layout.width - used : 0;
  append_cut(out, escaped, room);
}

void put_clock(TextBuffer& out, const TableLayout& layout, const ReportStamp& stamp) {
  if (layout.clock) out.printf("%-8s", stamp.clock);
}

// Energy figures are small per process: µJ and µW are kept.
int decimals(CellKind k) {
  if (k == CellKind::size || k == CellKind::number) return 0;  // gauges: whole bytes and counts
  return k == CellKind::watts || k == CellKind::joules ? 6 : 3;
}

void put_number(TextBuffer& out, double v, bool known, int places = 3) {
  if (!known || !std::isfinite(v)) {
    out.put("null");
    return;
  }
  out.printf("%.*f", places, v);
}

void put_json_text(TextBuffer& out, std::string_view text, bool known) {
  if (known) {
    append_json_string(out, text);
  } else {
    out.put("null");
  }
}

void put_csv_number(TextBuffer& out, double v, bool known, int places = 3) {
  if (known && std::isfinite(v)) out.printf("%.*f", places, v);
}

// A rate whose counter the caller may not read (another user's process):
// "-" on the terminal, null in JSON, empty in CSV.
bool unread_cell(const Column& c, const Row& r) {
  if (!r.energy_known && (c.kind == CellKind::watts || c.kind == CellKind::joules)) return true;
  if ((r.unread & TAVO_UNREAD_FDS) != 0 && c.field == &Rates::open_fds) return true;
  if ((r.unread & TAVO_UNREAD_PSS) != 0 &&
      (c.field == &Rates::proportional_size || c.field == &Rates::unique_size))
    return true;
  // A thread row has only some figures of its own.
  if (r.tgid != 0 && c.field != nullptr && !thread_has(c.field)) return true;
  return (r.unread & TAVO_UNREAD_DISK_BYTES) != 0 &&
         (c.field == &Rates::read || c.field == &Rates::write);
}

// Where records put the "new" flag: before the first counter column.
bool new_goes_before(const Column& c) {
  return !is_text(c.kind) && c.kind != CellKind::pid && c.kind != CellKind::user &&
         c.kind != CellKind::exe && c.kind != CellKind::tgid;
}

}  // namespace

TableLayout fit_table(uint64_t groups, size_t sort_column, size_t width, bool energy,
                      bool clock) {
  TableLayout layout;
  layout.width = width;
  layout.clock = clock;
  for (size_t i = 0; i < kColumnCount; ++i) {
    const Column& c = kColumns[i];
    if (!shown(c, groups) || c.title.empty()) continue;
    // No source: a column of zeros would pass for a reading.
    if (!energy && c.kind == CellKind::watts && i != sort_column) continue;
    if (is_text(c.kind)) {
      // The command line, when asked for, takes the name's place.
      if (layout.text == kColumnCount || c.kind == CellKind::command) layout.text = i;
      continue;
    }
    layout.show[i] = true;
  }
  if (width == 0 || fits(layout)) return layout;
  layout.narrow = true;
  int top_rank = kClockDropRank;
  for (const Column& c : kColumns) top_rank = c.drop_rank > top_rank ? c.drop_rank : top_rank;
  for (int rank = top_rank; rank > 0 && !fits(layout); --rank) {
    if (rank == kClockDropRank) layout.clock = false;
    for (size_t i = 0; i < kColumnCount; ++i) {
      if (kColumns[i].drop_rank == rank && i != sort_column) layout.show[i] = false;
    }
  }
  return layout;
}

void add_to_totals(ReportTotals& t, const Row& r) {
  t.processes += r.exited_count > 1 ? r.exited_count : 1;
  t.exited += r.exited_count;
  if (r.tgid != 0) ++t.threads;
  if (!r.rates_known) return;
  for (const Column& c : kColumns) {
    if (is_rate(c)) t.sum.*c.field += r.r.*c.field;
  }
}

void append_table_header(TextBuffer& out, const TableLayout& layout, const ReportStamp& stamp) {
  size_t start = out.size();
  put_clock(out, layout, stamp);
  bool first = true;
  for (size_t i = 0; i < kColumnCount; ++i) {
    if (!layout.show[i]) continue;
    const Column& c = kColumns[i];
    if (!first) out.put(' ');
    first = false;
    std::string_view title = layout.narrow ? c.narrow_title : c.title;
    if (c.kind == CellKind::user || c.kind == CellKind::exe) {
      put_left_cut(out, title, cell_width(c, layout));
    } else {
      put_right(out, title, cell_width(c, layout));
    }
  }
  if (layout.text != kColumnCount) put_text(out, start, kColumns[layout.text].title, layout);
  clamp_line(out, start, layout);
  out.put('\n');
}

void append_table_row(TextBuffer& out, const Row& r, const TableLayout& layout,
                      const ReportStamp& stamp) {
  size_t start = out.size();
  put_clock(out, layout, stamp);
  bool first = true;
  bool first_rate = true;
  for (size_t i = 0; i < kColumnCount; ++i) {
    if (!layout.show[i]) continue;
    const Column& c = kColumns[i];
    if (!first) out.put(' ');
    first = false;
    int width = cell_width(c, layout);
    FixedText<64> cell;
    switch (c.kind) {
      case CellKind::pid:
        if (is_folded(r)) {
          cell.put("-");
        } else {
          cell.printf("%d", static_cast<int>(r.pid));
        }
        break;
      case CellKind::tgid:
        cell.printf("%d", static_cast<int>(r.tgid != 0 ? r.tgid : r.pid));
        break;
      case CellKind::user: {
        FixedText<4 * 64 + 8> user;
        append_terminal(user, r.user.empty() ? std::string_view("-") : r.user.substr(0, 64));
        put_left_cut(out, user.view(), width);
        continue;
      }
      case CellKind::exe: {
        FixedText<6 * kMaxCsvTextBytes + 8> exe;
        append_terminal(exe, r.exe_known ? r.exe.substr(0, kMaxCsvTextBytes) : "-");
        put_left_cut(out, exe.view(), width);
        continue;
      }
      case CellKind::age:
        append_age(cell, r.age_ns);
        break;
      case CellKind::name:
      case CellKind::command:
        break;
      case CellKind::percent:
      case CellKind::bytes:
      case CellKind::count:
      case CellKind::watts:
      case CellKind::joules:
      case CellKind::size:
      case CellKind::number:
        if (!r.rates_known) {
          cell.put(first_rate && r.state == RowState::unknown ? "new" : "-");
        } else if (unread_cell(c, r)) {
          cell.put("-");
        } else {
          put_rate(cell, c, r.r.*c.field, width);
        }
        first_rate = false;
        break;
    }
    put_right(out, cell.view(), width);
  }
  if (layout.text != kColumnCount) {
    // Six bytes per byte at most: a name, or a command line cut before.
    FixedText<6 * kMaxCsvTextBytes + 8> text;
    bool command = kColumns[layout.text].kind == CellKind::command;
    std::string_view bytes = command && !r.command.empty() ? r.command : r.name;
    append_terminal(text, bytes.substr(0, kMaxCsvTextBytes));
    if (r.exited_count == 1) text.put(" (exited)");
    if (r.exited_count > 1) text.printf(" (%u exited)", r.exited_count);
    put_text(out, start, text.view(), layout);
  }
  clamp_line(out, start, layout);
  out.put('\n');
}

void append_table_totals(TextBuffer& out, const ReportTotals& totals, const TableLayout& layout,
                         const ReportStamp& stamp) {
  size_t start = out.size();
  put_clock(out, layout, stamp);
  bool first = true;
  for (size_t i = 0; i < kColumnCount; ++i) {
    if (!layout.show[i]) continue;
    const Column& c = kColumns[i];
    if (!first) out.put(' ');
    first = false;
    FixedText<64> cell;
    const bool all_threads = totals.threads != 0 && totals.threads == totals.processes;
    if (is_rate(c) && all_threads && !thread_has(c.field)) {
      cell.put('-');  // no thread has it: a sum of 0 would pass for a figure
    } else if (is_rate(c)) {
      put_rate(cell, c, totals.sum.*c.field, cell_width(c, layout));
    }
    put_right(out, cell.view(), cell_width(c, layout));
  }
  // The longest label that fits the room left: the count goes before the
  // word, which a narrow name column cannot hold.
  const size_t room =
      layout.width == 0
          ? SIZE_MAX
          : layout.width -
                std::min(layout.width, text_columns(out.view().substr(start)) + kTextGap);
  FixedText<64> label;
  const char* what =
      totals.threads == totals.processes && totals.threads != 0 ? "threads" : "processes";
  label.printf("total of %zu %s", totals.processes, what);
  if (totals.exited != 0) label.printf(" (%zu exited)", totals.exited);
  if (label.size() > room) {
    label.clear();
    label.printf("total of %zu %s", totals.processes, what);
  }
  if (label.size() > room) {
    label.clear();
    label.printf("total of %zu", totals.processes);
  }
  if (label.size() > room) {
    label.clear();
    label.put("total");
  }
  if (layout.text != kColumnCount) {
    put_text(out, start, label.view(), layout);
  } else {
    out.put("  ");
    out.put(label.view());
  }
  clamp_line(out, start, layout);
  out.put('\n');
}

void append_json_row(TextBuffer& out, const Row& r, uint64_t groups, const ReportStamp& stamp) {
  out.printf("{\"timestamp\":%.3f,\"elapsed_s\":%.6f", stamp.unix_time, stamp.elapsed_s);
  bool new_written = false;
  for (const Column& c : kColumns) {
    if (!shown(c, groups)) continue;
    if (!new_written && new_goes_before(c)) {
      out.put(is_new(r) ? ",\"new\":true" : ",\"new\":false");
      new_written = true;
    }
    out.printf(",\"%.*s\":", static_cast<int>(c.key.size()), c.key.data());
    switch (c.kind) {
      case CellKind::pid:
        if (is_folded(r)) {
          out.put("null");
        } else {
          out.printf("%d", static_cast<int>(r.pid));
        }
        break;
      case CellKind::tgid:
        out.printf("%d", static_cast<int>(r.tgid != 0 ? r.tgid : r.pid));
        break;
      case CellKind::user:
        put_json_text(out, r.user, r.uid_known);
        break;
      case CellKind::name:
        append_json_string(out, r.name);
        break;
      case CellKind::command:
        append_json_string(out, r.command);
        break;
      case CellKind::exe:
        put_json_text(out, r.exe, r.exe_known);
        break;
      case CellKind::age:
        put_number(out, static_cast<double>(r.age_ns) / 1e9, true);
        break;
      case CellKind::percent:
      case CellKind::bytes:
      case CellKind::count:
      case CellKind::watts:
      case CellKind::joules:
      case CellKind::size:
      case CellKind::number:
        put_number(out, r.r.*c.field, r.rates_known && !unread_cell(c, r), decimals(c.kind));
        break;
    }
  }
  if (!new_written) out.put(is_new(r) ? ",\"new\":true" : ",\"new\":false");
  if (r.exited_count != 0) out.printf(",\"exited\":true,\"exited_count\":%u", r.exited_count);
  out.put('}');
}

void append_csv_header(TextBuffer& out, uint64_t groups) {
  out.put("timestamp,elapsed_s");
  bool new_written = false;
  for (const Column& c : kColumns) {
    if (!shown(c, groups)) continue;
    if (!new_written && new_goes_before(c)) {
      out.put(",new");
      new_written = true;
    }
    out.put(',');
    out.put(c.key);
  }
  if (!new_written) out.put(",new");
  out.put(",exited,exited_count\r\n");
}

void append_csv_row(TextBuffer& out, const Row& r, uint64_t groups, const ReportStamp& stamp) {
  out.printf("%.3f,%.6f", stamp.unix_time, stamp.elapsed_s);
  bool new_written = false;
  for (const Column& c : kColumns) {
    if (!shown(c, groups)) continue;
    if (!new_written && new_goes_before(c)) {
      out.put(is_new(r) ? ",1" : ",0");
      new_written = true;
    }
    out.put(',');
    switch (c.kind) {
      case CellKind::pid:
        if (!is_folded(r)) out.printf("%d", static_cast<int>(r.pid));
        break;
      case CellKind::tgid:
        out.printf("%d", static_cast<int>(r.tgid != 0 ? r.tgid : r.pid));
        break;
      case CellKind::user:
        if (r.uid_known) append_csv_name(out, r.user);
        break;
      case CellKind::name:
        append_csv_name(out, r.name);
        break;
      case CellKind::command:
        append_csv_name(out, r.command);
        break;
      case CellKind::exe:
        if (r.exe_known) append_csv_name(out, r.exe);
        break;
      case CellKind::age:
        put_csv_number(out, static_cast<double>(r.age_ns) / 1e9, true);
        break;
      case CellKind::percent:
      case CellKind::bytes:
      case CellKind::count:
      case CellKind::watts:
      case CellKind::joules:
      case CellKind::size:
      case CellKind::number:
        put_csv_number(out, r.r.*c.field, r.rates_known && !unread_cell(c, r), decimals(c.kind));
        break;
    }
  }
  if (!new_written) out.put(is_new(r) ? ",1" : ",0");
  out.printf(",%d,%u\r\n", r.exited_count != 0 ? 1 : 0, r.exited_count);
}

}  // namespace tavo::cli
