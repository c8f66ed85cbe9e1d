// tavostat: the live screen's keys and lines, the machine figures of its
// header, thread records, -a and --summary, without a terminal.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "cli/columns.h"
#include "cli/fit_text.h"
#include "cli/options.h"
#include "cli/report.h"
#include "cli/row_filter.h"
#include "cli/run_summary.h"
#include "cli/screen_state.h"
#include "cli/screen_text.h"
#include "cli/sort_rows.h"
#include "cli/system_figures.h"
#include "cli/task_stat.h"
#include "support/report_readers.h"

namespace tavo::cli {
namespace {

using testing::terminal_safe;

Options parsed(std::vector<const char*> args) {
  args.insert(args.begin(), "tavostat");
  Options opt;
  FixedText<512> error;
  EXPECT_EQ(parse_options(static_cast<int>(args.size()), args.data(), opt, error), ParseResult::run)
      << error.view();
  return opt;
}

std::string parse_error(std::vector<const char*> args) {
  args.insert(args.begin(), "tavostat");
  Options opt;
  FixedText<512> error;
  EXPECT_EQ(parse_options(static_cast<int>(args.size()), args.data(), opt, error),
            ParseResult::error);
  return std::string(error.view());
}

void type(ScreenState& s, std::string_view text) {
  for (char c : text) handle_key(s, static_cast<unsigned char>(c));
}

std::string sort_name(const ScreenState& s) { return std::string(kColumns[s.sort].sort_name); }

// ---------------------------------------------------------------------------
// Options.

TEST(TavostatScreenOptions, NewOptions) {
  Options d = parsed({});
  EXPECT_FALSE(d.batch || d.only_active || d.summary || d.threads);
  EXPECT_EQ(d.groups & kGroupThreads, 0u);
  Options o = parsed({"-B", "-a", "-t", "--summary"});
  EXPECT_TRUE(o.batch && o.only_active && o.threads && o.summary);
  // -t shows the TGID column; it is the tool's, never sampled.
  EXPECT_NE(o.groups & kGroupThreads, 0u);
  EXPECT_EQ(sample_flags(o) & kGroupThreads, 0u);
  EXPECT_TRUE(parsed({"--batch", "--threads", "--active"}).batch);
  EXPECT_TRUE(parsed({"--json", "--summary"}).summary);

  EXPECT_NE(parse_error({"--csv", "--summary"}).find("--summary"), std::string::npos);
  for (const char* extra : {"-a", "-t", "--summary"})
    EXPECT_NE(parse_error({"--listen", "127.0.0.1:0", extra}).find(extra), std::string::npos)
        << extra;
}

// ---------------------------------------------------------------------------
// Keys.

TEST(TavostatScreenKeys, StartsFromTheOptions) {
  Options o = parsed({"-s", "write", "-a", "-t", "-C", "^x", "-u", "0", "2"});
  ScreenState s = initial_screen_state(o);
  EXPECT_EQ(sort_name(s), "write");
  EXPECT_EQ(s.interval_ns, 2000000000u);
  EXPECT_TRUE(s.only_active && s.threads && s.user_filter);
  EXPECT_EQ(s.name_filter, "^x");
  EXPECT_NE(screen_groups(s) & kGroupThreads, 0u);
}

TEST(TavostatScreenKeys, SortKeys) {
  ScreenState s = initial_screen_state(parsed({}));
  struct Case {
    int key;
    const char* column;
  };
  for (const Case& c :
       {Case{'N', "pid"}, Case{'W', "write"}, Case{'R', "read"}, Case{'I', "rx"}, Case{'O', "tx"},
        Case{'E', "power"}, Case{'U', "user"}, Case{'C', "name"}, Case{'P', "cpu"}}) {
    EXPECT_EQ(handle_key(s, c.key), KeyEffect::redraw) << static_cast<char>(c.key);
    EXPECT_EQ(sort_name(s), c.column) << static_cast<char>(c.key);
  }
  // < and > step through the shown sortable columns, both ways round.
  ScreenState g = initial_screen_state(parsed({"-g", "cpu,disk,name"}));
  std::vector<std::string> seen;
  for (size_t i = 0; i < kColumnCount; ++i) {
    handle_key(g, '>');
    seen.push_back(sort_name(g));
  }
  for (const std::string& name : seen) {
    size_t i = find_sort_column(name);
    ASSERT_LT(i, kColumnCount) << name;
    EXPECT_TRUE(shown(kColumns[i], g.groups)) << name;
  }
  EXPECT_NE(std::find(seen.begin(), seen.end(), "write"), seen.end());
  EXPECT_EQ(std::find(seen.begin(), seen.end(), "rx"), seen.end());
  const std::string before = sort_name(g);
  handle_key(g, '>');
  handle_key(g, '<');
  EXPECT_EQ(sort_name(g), before);
  // A letter for a column not shown says so and keeps the sort.
  handle_key(g, 'I');
  EXPECT_EQ(sort_name(g), before);
  EXPECT_FALSE(g.message.empty());
}

TEST(TavostatScreenKeys, Prompts) {
  ScreenState s = initial_screen_state(parsed({}));
  // Name: an extended regular expression; a bad one keeps the old filter.
  handle_key(s, '/');
  EXPECT_EQ(s.prompt, Prompt::name);
  type(s, "^ab|c$");
  EXPECT_EQ(handle_key(s, '\r'), KeyEffect::redraw);
  EXPECT_EQ(s.name_filter, "^ab|c$");
  EXPECT_TRUE(s.filters_changed);
  s.filters_changed = false;
  handle_key(s, 'o');
  EXPECT_EQ(s.input, "^ab|c$");  // the prompt starts from the filter in force
  for (int i = 0; i < 6; ++i) handle_key(s, kKeyBackspace);
  type(s, "(");
  handle_key(s, kKeyEnter);
  EXPECT_EQ(s.name_filter, "^ab|c$");
  EXPECT_FALSE(s.filters_changed);
  EXPECT_NE(s.message.find("regular expression"), std::string::npos);
  // Escape leaves a prompt without a change; controls are not typed.
  handle_key(s, '/');
  type(s, "zz\x1b");
  EXPECT_EQ(s.prompt, Prompt::none);
  EXPECT_EQ(s.name_filter, "^ab|c$");
  handle_key(s, '/');
  handle_key(s, 7);
  EXPECT_EQ(s.input, "^ab|c$");
  // Backspace takes a whole UTF-8 character.
  s.input = "a\xc3\xa9";
  handle_key(s, 127);
  EXPECT_EQ(s.input, "a");
  handle_key(s, kKeyEscape);

  // User: a name or number; empty clears it; an unknown one is said.
  handle_key(s, 'u');
  type(s, "root\r");
  EXPECT_TRUE(s.user_filter);
  EXPECT_EQ(s.uid, 0u);
  handle_key(s, 'u');
  type(s, "no-such-user-here\r");
  EXPECT_TRUE(s.user_filter);
  EXPECT_NE(s.message.find("no such user"), std::string::npos);
  handle_key(s, 'u');
  s.input.clear();
  handle_key(s, '\r');
  EXPECT_FALSE(s.user_filter);

  // Interval: a shorter one is taken at once; a bad one is refused.
  handle_key(s, 'd');
  EXPECT_EQ(s.input, "1");
  s.input.clear();
  type(s, "0.25");
  EXPECT_EQ(handle_key(s, '\r'), KeyEffect::resample);
  EXPECT_EQ(s.interval_ns, 250000000u);
  handle_key(s, 's');
  s.input.clear();
  type(s, "3");
  EXPECT_EQ(handle_key(s, '\r'), KeyEffect::redraw);
  EXPECT_EQ(s.interval_ns, 3000000000u);
  for (const char* bad : {"0", "-1", "1e3", "x"}) {
    handle_key(s, 'd');
    s.input.clear();
    type(s, bad);
    handle_key(s, '\r');
    EXPECT_EQ(s.interval_ns, 3000000000u) << bad;
  }
}

TEST(TavostatScreenKeys, PauseThreadsHelpQuit) {
  ScreenState s = initial_screen_state(parsed({}));
  EXPECT_EQ(handle_key(s, ' '), KeyEffect::redraw);
  EXPECT_TRUE(s.paused);
  EXPECT_EQ(handle_key(s, ' '), KeyEffect::resample);  // going on takes a pass now
  EXPECT_FALSE(s.paused);

  handle_key(s, 'H');
  EXPECT_TRUE(s.threads);
  EXPECT_NE(screen_groups(s) & kGroupThreads, 0u);
  handle_key(s, 'H');
  EXPECT_EQ(screen_groups(s) & kGroupThreads, 0u);
  handle_key(s, 'i');
  EXPECT_TRUE(s.only_active);

  handle_key(s, 'h');
  EXPECT_TRUE(s.help);
  EXPECT_EQ(handle_key(s, 'N'), KeyEffect::redraw);  // leaves the help only
  EXPECT_FALSE(s.help);
  EXPECT_EQ(sort_name(s), "cpu");
  EXPECT_EQ(handle_key(s, kKeySuspend), KeyEffect::suspend);
  handle_key(s, '?');
  EXPECT_EQ(handle_key(s, 'q'), KeyEffect::quit);  // from the help too
  EXPECT_TRUE(s.quit);
}

// ---------------------------------------------------------------------------
// Lines.

Row row(int32_t pid, double cpu, std::string_view name, RowState state = RowState::seen) {
  Row r;
  r.pid = pid;
  r.name = name;
  r.state = state;
  r.rates_known = state != RowState::unknown;
  r.r.cpu = cpu;
  r.uid_known = true;
  r.user = "root";
  r.age_ns = 5000000000ull;
  return r;
}

ScreenView sample_view(std::span<const Row> rows) {
  ScreenView v;
  v.system.uptime_s = 90061;  // 1 day, 1:01
  v.system.load[0] = 1.5;
  v.system.load_known = true;
  v.system.tasks = 1038;
  v.system.running = 3;
  v.cpu.known = true;
  v.cpu.user = 12.5;
  v.cpu.idle = 87.5;
  v.system.memory.known = true;
  v.system.memory.total = 16 * 1024 * 1024;
  v.system.memory.free = 8 * 1024 * 1024;
  v.processes = 412;
  v.machine.rx = 2048;
  v.machine.power = 35.5;
  v.energy_source = "rapl";
  v.network_source = "bpf";
  std::snprintf(v.clock, sizeof v.clock, "12:34:56");
  v.rows = rows;
  v.matched = rows.size();
  return v;
}

std::string all_text(const std::vector<ScreenLine>& lines) {
  std::string t;
  for (const auto& l : lines) t += l.text + "\n";
  return t;
}

TEST(TavostatScreenText, FitsEachSize) {
  // A hostile name: escapes, never raw controls, and cut to the width.
  const std::string evil = "evil\x1b[2J\xe2\x80\xae" + std::string(200, 'x');
  std::vector<Row> rows;
  for (int i = 0; i < 100; ++i)
    rows.push_back(row(100 + i, 100 - i, i == 0 ? std::string_view(evil) : "proc"));
  const ScreenState s = initial_screen_state(parsed({}));
  struct Size {
    size_t width, height;
  };
  for (Size z : {Size{80, 24}, Size{200, 50}, Size{40, 10}, Size{20, 4}, Size{300, 3}}) {
    SCOPED_TRACE(std::to_string(z.width) + "x" + std::to_string(z.height));
    std::vector<ScreenLine> lines;
    compose_screen(sample_view(rows), s, z.width, z.height, lines);
    ASSERT_LE(lines.size(), z.height);
    ASSERT_FALSE(lines.empty());
    for (const auto& l : lines) {
      EXPECT_LE(text_columns(l.text), z.width) << l.text;
      EXPECT_TRUE(terminal_safe(l.text)) << l.text;
    }
    EXPECT_EQ(lines[0].text.rfind("tavostat - ", 0), 0u) << lines[0].text;
    if (z.height >= 24) {
      // Every line used: the header, the status line, the titles, the rows.
      EXPECT_EQ(lines.size(), z.height);
      const std::string text = all_text(lines);
      EXPECT_NE(text.find("1 day,  1:01, load average: 1.50"), std::string::npos) << text;
      EXPECT_NE(text.find("Tasks: 412 processes, 1038 threads, 3 running"), std::string::npos);
      EXPECT_NE(text.find("12.5 us"), std::string::npos);
      EXPECT_NE(text.find("8192.0 free"), std::string::npos);
      EXPECT_NE(text.find("Power: 35.5 W (rapl)"), std::string::npos) << text;
      EXPECT_NE(text.find("RX 2.0K/s"), std::string::npos) << text;
      auto titles = std::find_if(lines.begin(), lines.end(),
                                 [](const ScreenLine& l) { return l.style == LineStyle::titles; });
      ASSERT_NE(titles, lines.end());
      EXPECT_NE(titles->text.find("PID"), std::string::npos);
      EXPECT_NE(titles->text.find("NAME"), std::string::npos);
      EXPECT_EQ(titles->text.find("%USR") != std::string::npos, z.width >= 200) << titles->text;
      // The rows in the order given, the hostile one escaped.
      EXPECT_NE(titles[1].text.find("100 "), std::string::npos) << titles[1].text;
      EXPECT_NE(titles[1].text.find("evil\\x1b[2J"), std::string::npos) << titles[1].text;
      EXPECT_EQ(titles[1].style, LineStyle::row_busy);
    } else if (z.height >= 2 && z.height < 9) {
      // Too short for the header: its first line, the status line, the rest.
      EXPECT_EQ(lines[1].style, LineStyle::status);
    }
  }
}

TEST(TavostatScreenText, StatusPromptAndHelp) {
  std::vector<Row> rows = {row(1, 0, "init"), row(2, 0, "fresh", RowState::unknown)};
  ScreenState s = initial_screen_state(parsed({}));
  std::vector<ScreenLine> lines;
  compose_screen(sample_view(rows), s, 120, 40, lines);
  EXPECT_NE(all_text(lines).find("sort %CPU, every 1s"), std::string::npos);
  EXPECT_EQ(lines.back().style, LineStyle::row_new);
  EXPECT_NE(lines.back().text.find("new"), std::string::npos);

  handle_key(s, ' ');
  handle_key(s, 'u');
  type(s, "ro\x01");  // the control is not typed
  compose_screen(sample_view(rows), s, 120, 40, lines);
  std::string text = all_text(lines);
  EXPECT_NE(text.find("[paused]"), std::string::npos);
  EXPECT_NE(text.find("User filter (name or number, empty for none): ro_"), std::string::npos)
      << text;
  handle_key(s, kKeyEscape);

  s.name_filter = "^a\x1b";
  s.threads = true;
  s.only_active = true;
  compose_screen(sample_view(rows), s, 200, 40, lines);
  text = all_text(lines);
  EXPECT_NE(text.find("name ~ ^a\\x1b, active only, threads"), std::string::npos) << text;
  EXPECT_NE(text.find("TGID"), std::string::npos);

  handle_key(s, 'h');
  compose_screen(sample_view(rows), s, 80, 24, lines);
  text = all_text(lines);
  EXPECT_NE(text.find("Keys of the live screen"), std::string::npos);
  EXPECT_EQ(text.find("init"), std::string::npos);  // the help replaces the rows

  // No energy source: no figure that passes for one.
  ScreenView none = sample_view(rows);
  none.energy_source = "none";
  s.help = false;
  compose_screen(none, s, 120, 40, lines);
  EXPECT_NE(all_text(lines).find("Power: - (no energy source)"), std::string::npos);
}

// ---------------------------------------------------------------------------
// Machine figures.

TEST(TavostatScreenFigures, Parsers) {
  SystemFigures f;
  EXPECT_TRUE(parse_loadavg("0.50 0.40 0.30 2/1038 12345\n", &f));
  EXPECT_DOUBLE_EQ(f.load[2], 0.30);
  EXPECT_EQ(f.running, 2u);
  EXPECT_EQ(f.tasks, 1038u);
  for (const char* bad : {"", "0.5 0.4", "0.5 0.4 0.3 2", "0.5 0.4 0.3 x/1"}) {
    SystemFigures g;
    EXPECT_FALSE(parse_loadavg(bad, &g)) << bad;
    EXPECT_FALSE(g.load_known);
  }
  double up = 0;
  EXPECT_TRUE(parse_uptime("12345.67 2345.00\n", &up));
  EXPECT_DOUBLE_EQ(up, 12345.67);

  CpuTicks t;
  EXPECT_TRUE(parse_stat_cpu("intr 1 2\ncpu  10 1 5 80 2 0 2 0 0 0\ncpu0 1 1 1 1\n", &t));
  EXPECT_EQ(t.user, 10u);
  EXPECT_EQ(t.softirq, 2u);
  EXPECT_TRUE(parse_stat_cpu("cpu  1 2 3 4\n", &t));  // old kernels: fewer fields
  EXPECT_EQ(t.iowait, 0u);
  EXPECT_FALSE(parse_stat_cpu("cpu0 1 2 3 4\n", &t));
  EXPECT_FALSE(parse_stat_cpu("cpu  1 2\n", &t));

  CpuTicks a{100, 0, 50, 800, 50, 0, 0, 0}, b{200, 0, 100, 1600, 100, 0, 0, 0};
  CpuShares s = cpu_shares(a, b);
  ASSERT_TRUE(s.known);
  EXPECT_DOUBLE_EQ(s.user, 10.0);
  EXPECT_DOUBLE_EQ(s.idle, 80.0);
  EXPECT_FALSE(cpu_shares(b, b).known);
  EXPECT_FALSE(cpu_shares(b, a).known);  // counters that went back: no shares

  MemoryFigures m;
  EXPECT_TRUE(
      parse_meminfo("MemTotal:       16000 kB\nMemFree:  8000 kB\nMemAvailable: 12000 kB\n"
                    "Buffers: 100 kB\nCached: 2000 kB\nSwapTotal: 0 kB\nSwapFree: 0 kB\n",
                    &m));
  EXPECT_EQ(m.available, 12000u);
  EXPECT_EQ(m.cached, 2000u);
  EXPECT_FALSE(parse_meminfo("MemFree: 1 kB\n", &m));
  // SwapCached must not be read as Cached.
  EXPECT_TRUE(parse_meminfo("MemTotal: 1 kB\nMemFree: 1 kB\nSwapCached: 7 kB\nCached: 3 kB\n", &m));
  EXPECT_EQ(m.cached, 3u);
}

TEST(TavostatScreenFigures, TaskStat) {
  TaskStat t;
  // comm may hold parentheses and spaces: the last ')' ends it.
  const std::string line =
      "4242 (a) (b c)) S 1 4242 4242 0 -1 4194560 100 0 7 0 250 30 0 0 20 0 3 0 12345 1000 10\n";
  ASSERT_TRUE(parse_task_stat(line, &t));
  EXPECT_STREQ(t.name, "a) (b c)");
  EXPECT_EQ(t.major_faults, 7u);
  EXPECT_EQ(t.utime_ticks, 250u);
  EXPECT_EQ(t.stime_ticks, 30u);
  EXPECT_EQ(t.start_ticks, 12345u);
  for (size_t cut : {size_t{0}, size_t{5}, size_t{20}, size_t{60}})
    EXPECT_FALSE(parse_task_stat(line.substr(0, cut), &t)) << cut;
  EXPECT_FALSE(parse_task_stat("1 (x) S 1 1 1 0 -1 0 0 0 x 0 1 1 0 0 0 0 1 0 1\n", &t));
  const std::string long_name = "1 (" + std::string(300, 'n') + ") " + line.substr(line.find("S "));
  ASSERT_TRUE(parse_task_stat(long_name, &t));
  EXPECT_EQ(std::string(t.name), std::string(127, 'n'));

  uint64_t v = 0;
  EXPECT_TRUE(parse_schedstat_wait("1000 2500 7\n", &v));
  EXPECT_EQ(v, 2500u);
  EXPECT_FALSE(parse_schedstat_wait("1000\n", &v));
  EXPECT_TRUE(
      find_counter("Name:\tx\nnonvoluntary_ctxt_switches:\t9\nvoluntary_ctxt_switches:\t4\n",
                   "voluntary_ctxt_switches", &v));
  EXPECT_EQ(v, 4u);
  EXPECT_TRUE(find_counter("rchar: 5\nread_bytes: 4096\n", "read_bytes", &v));
  EXPECT_EQ(v, 4096u);
  EXPECT_FALSE(find_counter("read_bytesx: 1\n", "read_bytes", &v));
}

// ---------------------------------------------------------------------------
// -a and --summary.

TEST(TavostatScreenRows, OnlyActive) {
  Row idle = row(1, 0, "idle");
  Row busy = row(2, 3, "busy");
  Row writer = row(3, 0, "writer");
  writer.r.write = 4096;
  Row fresh = row(4, 0, "fresh", RowState::unknown);
  Row thread_rx = row(5, 0, "thr");  // a thread has no traffic of its own
  thread_rx.tgid = 9;
  thread_rx.r.rx = 100;
  Row resident = row(6, 0, "resident");  // memory held is no activity
  resident.r.resident = 1 << 20;
  std::vector<Row> rows = {idle, busy, writer, fresh, thread_rx, resident};
  const uint64_t all = parsed({"-g", "name,cpu,disk,net,memory"}).groups;
  ASSERT_TRUE(shown(kColumns[find_sort_column("rss")], all));
  size_t kept = keep_active(rows, all);
  ASSERT_EQ(kept, 2u);
  EXPECT_EQ(rows[0].pid, 2);
  EXPECT_EQ(rows[1].pid, 3);
  // A rate of a group not shown makes no row active.
  rows = {writer};
  EXPECT_EQ(keep_active(rows, parsed({"-g", "cpu,name"}).groups), 0u);
}

TEST(TavostatScreenRows, SummaryAverages) {
  RunSummary sum;
  std::string name1 = "one";
  Row a = row(10, 50, name1);
  a.r.energy = 2.0;
  std::vector<Row> first = {a, row(11, 0, "gone", RowState::unknown)};
  sum.add(first, 1.0);
  name1 = "XXX";  // the summary keeps its own copy
  Row a2 = row(10, 20, "one");
  a2.r.energy = 1.0;
  Row reused = row(11, 80, "other", RowState::started);  // the pid taken over
  std::vector<Row> second = {a2, reused};
  sum.add(second, 3.0);
  std::vector<Row> out;
  std::vector<double> seconds;
  sum.rows(out, &seconds);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].name, "one");
  EXPECT_DOUBLE_EQ(out[0].r.cpu, (50 * 1.0 + 20 * 3.0) / 4.0);
  EXPECT_DOUBLE_EQ(out[0].r.energy, 3.0);  // an amount: the run's whole
  EXPECT_DOUBLE_EQ(seconds[0], 4.0);
  EXPECT_EQ(out[1].name, "gone");
  EXPECT_FALSE(out[1].rates_known);  // never had rates: unknown, not 0
  EXPECT_EQ(out[2].name, "other");
  EXPECT_DOUBLE_EQ(out[2].r.cpu, 80.0);
  EXPECT_DOUBLE_EQ(seconds[2], 3.0);
}

// A thread row: its own figures, "-" (null, empty) where only its process
// has one; the TGID column; a totals line of threads says so.
TEST(TavostatScreenRows, ThreadRowsInEachFormat) {
  Row t = row(501, 12.5, "worker");
  t.tgid = 500;
  t.r.rx = 100;
  t.r.power = 2;
  t.r.read = 4096;
  const uint64_t groups = parsed({"-t"}).groups;
  TableLayout layout = fit_table(groups, find_sort_column("cpu"), 0);
  ReportStamp stamp;
  FixedText<kMaxLineBytes> line;
  append_table_header(line, layout, stamp);
  append_table_row(line, t, layout, stamp);
  auto lines = testing::split_lines(std::string(line.view()));
  ASSERT_EQ(lines.size(), 2u);
  std::istringstream titles(lines[0]), cells(lines[1]);
  std::map<std::string, std::string> cell;
  for (std::string title, value; titles >> title && cells >> value;) cell[title] = value;
  EXPECT_EQ(cell["PID"], "501");
  EXPECT_EQ(cell["TGID"], "500");
  EXPECT_EQ(cell["%CPU"], "12.5");
  EXPECT_EQ(cell["READ/s"], "4.0K");
  for (const char* none : {"POWER", "RX/s", "TX/s", "%GPU"}) EXPECT_EQ(cell[none], "-") << none;

  line.clear();
  append_json_row(line, t, groups, stamp);
  auto j = testing::parse_json(std::string(line.view()));
  ASSERT_TRUE(j.has_value()) << line.view();
  EXPECT_EQ(j->at("tgid").number, 500);
  EXPECT_EQ(j->at("rx_bytes_per_s").kind, testing::Json::null_v);
  EXPECT_EQ(j->at("energy_joules").kind, testing::Json::null_v);
  EXPECT_DOUBLE_EQ(j->at("read_bytes_per_s").number, 4096);
  line.clear();
  append_csv_header(line, groups);
  std::vector<std::string> keys = testing::parse_csv_record(line.view().substr(0, line.size() - 2))
                                      .value_or(std::vector<std::string>{});
  line.clear();
  append_csv_row(line, t, groups, stamp);
  std::vector<std::string> values =
      testing::parse_csv_record(line.view().substr(0, line.size() - 2))
          .value_or(std::vector<std::string>{});
  ASSERT_EQ(keys.size(), values.size());
  ASSERT_FALSE(keys.empty());
  for (size_t i = 0; i < keys.size(); ++i) {
    if (keys[i] == "tgid") {
      EXPECT_EQ(values[i], "500");
    }
    if (keys[i] == "tx_bytes_per_s" || keys[i] == "power_watts") {
      EXPECT_EQ(values[i], "") << keys[i];
    }
  }

  ReportTotals totals;
  add_to_totals(totals, t);
  add_to_totals(totals, t);
  line.clear();
  append_table_totals(line, totals, layout, stamp);
  EXPECT_NE(line.view().find("total of 2 threads"), std::string_view::npos) << line.view();
  Row p = row(500, 1, "proc");
  add_to_totals(totals, p);
  line.clear();
  append_table_totals(line, totals, layout, stamp);
  EXPECT_NE(line.view().find("total of 3 processes"), std::string_view::npos) << line.view();
}

}  // namespace
}  // namespace tavo::cli
