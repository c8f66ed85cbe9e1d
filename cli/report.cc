#include "report.h"

#include <cmath>

#include "escape.h"
#include "fit_text.h"
#include "tavosample.h"
#include "units.h"

namespace tavo::cli {
namespace {

constexpr size_t kClockColumns = 8;
constexpr size_t kTextGap = 2;  // spaces before the text column

bool is_new(const row& r) { return r.state != row_state::seen; }

bool is_text(cell_kind k) { return k == cell_kind::name || k == cell_kind::command; }

bool is_rate(const column& c) { return c.field != nullptr; }

int cell_width(const column& c, const table_layout& layout) {
  return layout.narrow ? c.narrow_width : c.width;
}

// Columns of everything but the text column's own text.
size_t fixed_columns(const table_layout& layout) {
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

bool fits(const table_layout& layout) {
  size_t need = fixed_columns(layout) + (layout.text != kColumnCount ? kMinNameColumns : 0);
  return need <= layout.width;
}

void put_right(text_buffer& out, std::string_view text, int width) {
  for (int i = static_cast<int>(text.size()); i < width; ++i) out.put(' ');
  out.put(text);
}

void put_left_cut(text_buffer& out, std::string_view text, int width) {
  size_t used = append_cut(out, text, static_cast<size_t>(width));
  for (size_t i = used; i < static_cast<size_t>(width); ++i) out.put(' ');
}

// A percentage too wide for its cell loses its decimal, then takes a K: a
// cell that overflows would shift every column after it.
void put_rate(text_buffer& cell, const column& c, double v, int width) {
  if (c.kind != cell_kind::percent) {
    append_human(cell, v, c.kind == cell_kind::bytes ? 1024.0 : 1000.0);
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
void clamp_line(text_buffer& out, size_t start, const table_layout& layout) {
  if (layout.width == 0) return;
  std::string_view line = out.view().substr(start);
  if (text_columns(line) <= layout.width) return;
  fixed_text<kMaxLineBytes> whole;
  whole.put(line);
  out.truncate(start);
  append_cut(out, whole.view(), layout.width);
}

// The text column: whatever room the line has left, at least one column.
void put_text(text_buffer& out, size_t start, std::string_view escaped,
              const table_layout& layout) {
  out.put("  ");
  if (layout.width == 0) {
    out.put(escaped);
    return;
  }
  size_t used = text_columns(out.view().substr(start));
  size_t room = used < layout.width ? layout.width - used : 0;
  append_cut(out, escaped, room);
}

void put_clock(text_buffer& out, const table_layout& layout, const report_stamp& stamp) {
  if (layout.clock) out.printf("%-8s", stamp.clock);
}

void put_number(text_buffer& out, double v, bool known) {
  if (!known || !std::isfinite(v)) {
    out.put("null");
    return;
  }
  out.printf("%.3f", v);
}

void put_csv_number(text_buffer& out, double v, bool known) {
  if (known && std::isfinite(v)) out.printf("%.3f", v);
}

// Where records put the "new" flag: before the first counter column.
bool new_goes_before(const column& c) { return !is_text(c.kind) && c.kind != cell_kind::pid && c.kind != cell_kind::user; }

}  // namespace

table_layout fit_table(uint64_t groups, size_t sort_column, size_t width) {
  table_layout layout;
  layout.width = width;
  for (size_t i = 0; i < kColumnCount; ++i) {
    const column& c = kColumns[i];
    if (!shown(c, groups)) continue;
    if (is_text(c.kind)) {
      // The command line, when asked for, takes the name's place.
      if (layout.text == kColumnCount || c.kind == cell_kind::command) layout.text = i;
      continue;
    }
    layout.show[i] = true;
  }
  if (width == 0 || fits(layout)) return layout;
  layout.narrow = true;
  int top_rank = kClockDropRank;
  for (const column& c : kColumns) top_rank = c.drop_rank > top_rank ? c.drop_rank : top_rank;
  for (int rank = top_rank; rank > 0 && !fits(layout); --rank) {
    if (rank == kClockDropRank) layout.clock = false;
    for (size_t i = 0; i < kColumnCount; ++i) {
      if (kColumns[i].drop_rank == rank && i != sort_column) layout.show[i] = false;
    }
  }
  return layout;
}

void add_to_totals(report_totals& t, const row& r) {
  ++t.processes;
  if (!r.rates_known) return;
  for (const column& c : kColumns) {
    if (is_rate(c)) t.sum.*c.field += r.r.*c.field;
  }
}

void append_table_header(text_buffer& out, const table_layout& layout, const report_stamp& stamp) {
  size_t start = out.size();
  put_clock(out, layout, stamp);
  bool first = true;
  for (size_t i = 0; i < kColumnCount; ++i) {
    if (!layout.show[i]) continue;
    const column& c = kColumns[i];
    if (!first) out.put(' ');
    first = false;
    std::string_view title = layout.narrow ? c.narrow_title : c.title;
    if (c.kind == cell_kind::user) {
      put_left_cut(out, title, cell_width(c, layout));
    } else {
      put_right(out, title, cell_width(c, layout));
    }
  }
  if (layout.text != kColumnCount) put_text(out, start, kColumns[layout.text].title, layout);
  clamp_line(out, start, layout);
  out.put('\n');
}

void append_table_row(text_buffer& out, const row& r, const table_layout& layout,
                      const report_stamp& stamp) {
  size_t start = out.size();
  put_clock(out, layout, stamp);
  bool first = true;
  bool first_rate = true;
  for (size_t i = 0; i < kColumnCount; ++i) {
    if (!layout.show[i]) continue;
    const column& c = kColumns[i];
    if (!first) out.put(' ');
    first = false;
    int width = cell_width(c, layout);
    fixed_text<64> cell;
    switch (c.kind) {
      case cell_kind::pid: cell.printf("%d", static_cast<int>(r.pid)); break;
      case cell_kind::user: {
        fixed_text<4 * 64 + 8> user;
        append_terminal(user, r.user.empty() ? std::string_view("-") : r.user.substr(0, 64));
        put_left_cut(out, user.view(), width);
        continue;
      }
      case cell_kind::age: append_age(cell, r.age_ns); break;
      case cell_kind::name:
      case cell_kind::command: break;
      case cell_kind::percent:
      case cell_kind::bytes:
      case cell_kind::count:
        if (!r.rates_known) {
          cell.put(first_rate && r.state == row_state::unknown ? "new" : "-");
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
    fixed_text<6 * kMaxCsvTextBytes + 8> text;
    bool command = kColumns[layout.text].kind == cell_kind::command;
    std::string_view bytes = command && !r.command.empty() ? r.command : r.name;
    append_terminal(text, bytes.substr(0, kMaxCsvTextBytes));
    put_text(out, start, text.view(), layout);
  }
  clamp_line(out, start, layout);
  out.put('\n');
}

void append_table_totals(text_buffer& out, const report_totals& totals,
                         const table_layout& layout, const report_stamp& stamp) {
  size_t start = out.size();
  put_clock(out, layout, stamp);
  bool first = true;
  for (size_t i = 0; i < kColumnCount; ++i) {
    if (!layout.show[i]) continue;
    const column& c = kColumns[i];
    if (!first) out.put(' ');
    first = false;
    fixed_text<64> cell;
    if (is_rate(c)) put_rate(cell, c, totals.sum.*c.field, cell_width(c, layout));
    put_right(out, cell.view(), cell_width(c, layout));
  }
  fixed_text<64> label;
  label.printf("total of %zu processes", totals.processes);
  if (layout.width != 0 && text_columns(out.view().substr(start)) + kTextGap + label.size() >
                               layout.width) {
    label.clear();
    label.printf("total of %zu", totals.processes);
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

void append_json_row(text_buffer& out, const row& r, uint64_t groups, const report_stamp& stamp) {
  out.printf("{\"timestamp\":%.3f,\"elapsed_s\":%.6f", stamp.unix_time, stamp.elapsed_s);
  bool new_written = false;
  for (const column& c : kColumns) {
    if (!shown(c, groups)) continue;
    if (!new_written && new_goes_before(c)) {
      out.put(is_new(r) ? ",\"new\":true" : ",\"new\":false");
      new_written = true;
    }
    out.printf(",\"%.*s\":", static_cast<int>(c.key.size()), c.key.data());
    switch (c.kind) {
      case cell_kind::pid: out.printf("%d", static_cast<int>(r.pid)); break;
      case cell_kind::user:
        if (r.uid_known) {
          append_json_string(out, r.user);
        } else {
          out.put("null");
        }
        break;
      case cell_kind::name: append_json_string(out, r.name); break;
      case cell_kind::command: append_json_string(out, r.command); break;
      case cell_kind::age: put_number(out, static_cast<double>(r.age_ns) / 1e9, true); break;
      case cell_kind::percent:
      case cell_kind::bytes:
      case cell_kind::count: put_number(out, r.r.*c.field, r.rates_known); break;
    }
  }
  if (!new_written) out.put(is_new(r) ? ",\"new\":true" : ",\"new\":false");
  out.put('}');
}

void append_csv_header(text_buffer& out, uint64_t groups) {
  out.put("timestamp,elapsed_s");
  bool new_written = false;
  for (const column& c : kColumns) {
    if (!shown(c, groups)) continue;
    if (!new_written && new_goes_before(c)) {
      out.put(",new");
      new_written = true;
    }
    out.put(',');
    out.put(c.key);
  }
  if (!new_written) out.put(",new");
  out.put("\r\n");
}

void append_csv_row(text_buffer& out, const row& r, uint64_t groups, const report_stamp& stamp) {
  out.printf("%.3f,%.6f", stamp.unix_time, stamp.elapsed_s);
  bool new_written = false;
  for (const column& c : kColumns) {
    if (!shown(c, groups)) continue;
    if (!new_written && new_goes_before(c)) {
      out.put(is_new(r) ? ",1" : ",0");
      new_written = true;
    }
    out.put(',');
    switch (c.kind) {
      case cell_kind::pid: out.printf("%d", static_cast<int>(r.pid)); break;
      case cell_kind::user:
        if (r.uid_known) append_csv_name(out, r.user);
        break;
      case cell_kind::name: append_csv_name(out, r.name); break;
      case cell_kind::command: append_csv_name(out, r.command); break;
      case cell_kind::age: put_csv_number(out, static_cast<double>(r.age_ns) / 1e9, true); break;
      case cell_kind::percent:
      case cell_kind::bytes:
      case cell_kind::count: put_csv_number(out, r.r.*c.field, r.rates_known); break;
    }
  }
  if (!new_written) out.put(is_new(r) ? ",1" : ",0");
  out.put("\r\n");
}

}  // namespace tavo::cli
