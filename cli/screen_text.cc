#include "screen_text.h"

#include <cstdio>

#include "columns.h"
#include "escape.h"
#include "fit_text.h"
#include "units.h"

namespace tavo::cli {
namespace {

// Summary lines, the status line and the column titles.
constexpr size_t kHeaderLines = 8;

void add(std::vector<ScreenLine>& out, std::string_view text, LineStyle style, size_t width,
         size_t height) {
  if (out.size() >= height) return;
  FixedText<kMaxLineBytes> cut;
  append_cut(cut, text, width);
  out.push_back({std::string(cut.view()), style});
}

void put_duration(TextBuffer& t, double seconds) {
  const uint64_t s = seconds > 0 ? static_cast<uint64_t>(seconds) : 0;
  const uint64_t days = s / 86400, hours = s / 3600 % 24, minutes = s / 60 % 60;
  if (days > 0)
    t.printf("%llu day%s, ", static_cast<unsigned long long>(days), days == 1 ? "" : "s");
  t.printf("%2llu:%02llu", static_cast<unsigned long long>(hours),
           static_cast<unsigned long long>(minutes));
}

double mib(uint64_t kb) { return static_cast<double>(kb) / 1024.0; }

void summary_lines(const ScreenView& v, const ScreenState& s, size_t width, size_t height,
                   std::vector<ScreenLine>& out) {
  FixedText<1024> t;
  t.printf("tavostat - %s up ", v.clock);
  put_duration(t, v.system.uptime_s);
  if (v.system.load_known)
    t.printf(", load average: %.2f, %.2f, %.2f", v.system.load[0], v.system.load[1],
             v.system.load[2]);
  if (s.paused) t.put("   [paused]");
  add(out, t.view(), LineStyle::summary, width, height);

  t.clear();
  t.printf("Tasks: %zu process%s, ", v.processes, v.processes == 1 ? "" : "es");
  if (v.system.load_known) {
    t.printf("%llu threads, %llu running", static_cast<unsigned long long>(v.system.tasks),
             static_cast<unsigned long long>(v.system.running));
  }
  if (v.matched != v.processes || s.threads) t.printf("; %zu shown", v.matched);
  add(out, t.view(), LineStyle::summary, width, height);

  t.clear();
  if (v.cpu.known) {
    t.printf(
        "%%Cpu(s): %4.1f us, %4.1f sy, %4.1f ni, %4.1f id, %4.1f wa, %4.1f hi, %4.1f si, "
        "%4.1f st",
        v.cpu.user, v.cpu.system, v.cpu.nice, v.cpu.idle, v.cpu.iowait, v.cpu.irq, v.cpu.softirq,
        v.cpu.steal);
  } else {
    t.put("%Cpu(s): -");
  }
  add(out, t.view(), LineStyle::summary, width, height);

  const MemoryFigures& m = v.system.memory;
  t.clear();
  if (m.known) {
    const uint64_t cache = m.buffers + m.cached + m.reclaimable;
    const uint64_t used = m.total > m.free + cache ? m.total - m.free - cache : 0;
    t.printf("MiB Mem : %9.1f total, %9.1f free, %9.1f used, %9.1f buff/cache", mib(m.total),
             mib(m.free), mib(used), mib(cache));
    add(out, t.view(), LineStyle::summary, width, height);
    t.clear();
    const uint64_t swap_used = m.swap_total > m.swap_free ? m.swap_total - m.swap_free : 0;
    t.printf("MiB Swap: %9.1f total, %9.1f free, %9.1f used. %9.1f avail Mem", mib(m.swap_total),
             mib(m.swap_free), mib(swap_used), mib(m.available));
  } else {
    t.put("MiB Mem : -");
    add(out, t.view(), LineStyle::summary, width, height);
    t.clear();
    t.put("MiB Swap: -");
  }
  add(out, t.view(), LineStyle::summary, width, height);

  t.clear();
  if ((s.groups & TAVO_SAMPLE_NETWORK) != 0) {
    t.put("Net: RX ");
    append_human(t, v.machine.rx, 1024.0);
    t.put("/s, TX ");
    append_human(t, v.machine.tx, 1024.0);
    t.put("/s (");
    append_terminal(t, v.network_source);
    t.put(")   ");
  }
  if ((s.groups & TAVO_SAMPLE_CPU) != 0) {
    t.put("Power: ");
    if (v.energy_source == "none") {
      t.put("- (no energy source)");
    } else {
      append_watts(t, v.machine.power);
      t.put(" W (");
      append_terminal(t, v.energy_source);
      t.put(')');
    }
  }
  add(out, t.view(), LineStyle::summary, width, height);
}

void status_line(const ScreenView& v, const ScreenState& s, size_t width, size_t height,
                 std::vector<ScreenLine>& out) {
  FixedText<1024> t;
  switch (s.prompt) {
    case Prompt::name:
      t.put("Name filter (extended regex, empty for none): ");
      break;
    case Prompt::user:
      t.put("User filter (name or number, empty for none): ");
      break;
    case Prompt::interval:
      t.put("Interval in seconds: ");
      break;
    case Prompt::none:
      break;
  }
  if (s.prompt != Prompt::none) {
    append_terminal(t, s.input);
    t.put('_');
  } else if (!s.message.empty()) {
    append_terminal(t, s.message);
  } else if (!v.note.empty()) {
    append_terminal(t, v.note);
  } else {
    const Column& c = kColumns[s.sort];
    t.printf("sort %.*s, every %gs", static_cast<int>(c.title.size()), c.title.data(),
             static_cast<double>(s.interval_ns) / 1e9);
    if (!s.name_filter.empty()) {
      t.put(", name ~ ");
      append_terminal(t, s.name_filter);
    }
    if (s.user_filter) {
      t.put(", user ");
      append_terminal(t, s.user_text);
    }
    if (s.only_active) t.put(", active only");
    if (s.threads) t.put(", threads");
    t.put("   (h: help, q: quit)");
  }
  add(out, t.view(), LineStyle::status, width, height);
}

constexpr std::string_view kHelp[] = {
    "Keys of the live screen",
    "",
    "  q            quit                    space      pause / go on",
    "  h, ?         this help               d, s       change the interval",
    "  < >  (left, right)  sort by the column before / after",
    "  P %CPU  M RSS  N PID  U USER  C NAME  E POWER  A %WAIT  K WAKE/s",
    "  R READ/s  W WRITE/s  F PGIN/s  I RX/s  O TX/s",
    "  /, o         filter by name (extended regular expression, as -C)",
    "  u            filter by user (name or number)",
    "  i            only rows with a rate above zero (as -a)",
    "  H            a row per thread (as -t)",
    "  Esc          leave a prompt          ^Z         suspend",
    "",
    "Any key leaves this help.",
};

bool busy(const Row& r) { return r.rates_known && r.r.cpu >= 50.0; }

}  // namespace

size_t screen_table_rows(size_t height) {
  return height > kHeaderLines ? height - kHeaderLines : 0;
}

void compose_screen(const ScreenView& view, const ScreenState& state, size_t width, size_t height,
                    std::vector<ScreenLine>& out) {
  out.clear();
  if (width == 0 || height == 0) return;
  // A short screen keeps the first line, the status line and what rows fit.
  if (height >= kHeaderLines + 1) {
    summary_lines(view, state, width, height, out);
  } else {
    std::vector<ScreenLine> all;
    summary_lines(view, state, width, kHeaderLines, all);
    out.push_back(all[0]);
  }
  status_line(view, state, width, height, out);
  if (state.help) {
    for (std::string_view line : kHelp) add(out, line, LineStyle::help, width, height);
    return;
  }
  const uint64_t groups = screen_groups(state);
  // No energy source: no power column of zeros, as in the reports.
  TableLayout layout =
      fit_table(groups, state.sort, width, view.energy_source != "none", /*clock=*/false);
  ReportStamp stamp;
  FixedText<kMaxLineBytes> line;
  append_table_header(line, layout, stamp);
  line.truncate(line.size() - 1);  // the line end
  add(out, line.view(), LineStyle::titles, width, height);
  for (const Row& r : view.rows) {
    if (out.size() >= height) break;
    line.clear();
    append_table_row(line, r, layout, stamp);
    line.truncate(line.size() - 1);
    const LineStyle style = r.state != RowState::seen ? LineStyle::row_new
                            : busy(r)                 ? LineStyle::row_busy
                                                      : LineStyle::row;
    add(out, line.view(), style, width, height);
  }
}

}  // namespace tavo::cli
