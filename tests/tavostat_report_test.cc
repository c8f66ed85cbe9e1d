// tavostat: report lines in each format, and the table fitted to a terminal.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "cli/columns.h"
#include "cli/emit_report.h"
#include "cli/fit_text.h"
#include "cli/rates.h"
#include "cli/report.h"
#include "support/report_readers.h"
#include "tavoenergy.h"
#include "tavosample.h"

namespace tavo::cli {
namespace {

using namespace std::string_literals;
using testing::Json;
using testing::parse_csv_record;
using testing::parse_json;
using testing::split_lines;
using testing::terminal_safe;
using testing::valid_utf8;

// ---------------------------------------------------------------------------
// Report lines.

constexpr uint64_t kAll = TAVO_SAMPLE_NAME | TAVO_SAMPLE_CPU | TAVO_SAMPLE_DISK | TAVO_SAMPLE_WAIT |
                          TAVO_SAMPLE_NETWORK | TAVO_SAMPLE_GPU | TAVO_SAMPLE_AGE | kGroupUser;

Row make_row(int32_t pid, double cpu, bool known = true, const char* name = "") {
  Row r;
  r.pid = pid;
  r.name = name;
  r.rates_known = known;
  r.state = known ? RowState::seen : RowState::unknown;
  r.r.cpu = cpu;
  r.r.read = 1000 - cpu;
  return r;
}

const size_t kCpuColumn = find_sort_column("cpu");

ReportStamp test_stamp() {
  ReportStamp s;
  s.unix_time = 1766418471.25;
  s.elapsed_s = 1.0;
  std::snprintf(s.clock, sizeof s.clock, "12:34:56");
  return s;
}

std::string json_line(const Row& r, uint64_t groups) {
  FixedText<kMaxLineBytes> out;
  append_json_row(out, r, groups, test_stamp());
  EXPECT_FALSE(out.overflowed());
  return std::string(out.view());
}

TEST(TavostatReport, JsonRowsAreStrictJson) {
  const std::string name = "evil\x1b[31m)\n\xff";
  Row seen = make_row(42, 73.5, true, "");
  seen.name = name;
  seen.age_ns = 1500 * 1000000ull;
  auto j = parse_json(json_line(seen, kAll));
  ASSERT_TRUE(j.has_value()) << json_line(seen, kAll);
  EXPECT_EQ(j->at("pid").number, 42);
  EXPECT_EQ(j->at("name").str, "evil\x1b[31m)\n\xef\xbf\xbd");
  EXPECT_FALSE(j->at("new").b);
  EXPECT_DOUBLE_EQ(j->at("timestamp").number, 1766418471.25);
  EXPECT_DOUBLE_EQ(j->at("elapsed_s").number, 1.0);
  EXPECT_DOUBLE_EQ(j->at("cpu_percent").number, 73.5);
  EXPECT_DOUBLE_EQ(j->at("read_bytes_per_s").number, 926.5);
  EXPECT_DOUBLE_EQ(j->at("age_s").number, 1.5);
  for (const char* key : {"user_percent", "system_percent", "wakeups_per_s", "wait_percent",
                          "write_bytes_per_s", "pageins_per_s", "rx_bytes_per_s", "tx_bytes_per_s",
                          "gpu_percent", "energy_joules", "power_watts"}) {
    EXPECT_EQ(j->at(key).kind, Json::number_v) << key;
  }

  Row fresh = make_row(43, 0, false);
  auto k = parse_json(json_line(fresh, kAll));
  ASSERT_TRUE(k.has_value());
  EXPECT_TRUE(k->at("new").b);
  EXPECT_EQ(k->at("cpu_percent").kind, Json::null_v);
  EXPECT_EQ(k->at("age_s").kind, Json::number_v);

  // A non-finite rate never makes invalid JSON.
  Row odd = make_row(44, NAN);
  odd.r.read = INFINITY;
  auto o = parse_json(json_line(odd, kAll));
  ASSERT_TRUE(o.has_value());
  EXPECT_EQ(o->at("cpu_percent").kind, Json::null_v);
  EXPECT_EQ(o->at("read_bytes_per_s").kind, Json::null_v);

  // Only the groups asked for.
  auto cpu_only = parse_json(json_line(seen, TAVO_SAMPLE_CPU));
  ASSERT_TRUE(cpu_only.has_value());
  std::vector<std::string> keys;
  for (const auto& [key, value] : cpu_only->object) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"cpu_percent", "elapsed_s", "energy_joules", "new",
                                            "pid", "power_watts", "system_percent", "timestamp",
                                            "user_percent", "wakeups_per_s"}));
}

TEST(TavostatReport, CsvHeaderMatchesRows) {
  for (uint64_t groups : {kAll, static_cast<uint64_t>(TAVO_SAMPLE_DISK),
                          static_cast<uint64_t>(TAVO_SAMPLE_NAME | TAVO_SAMPLE_NETWORK)}) {
    SCOPED_TRACE(groups);
    FixedText<kMaxLineBytes> header;
    append_csv_header(header, groups);
    std::string h(header.view());
    ASSERT_GE(h.size(), 2u);
    ASSERT_EQ(h.substr(h.size() - 2), "\r\n");
    auto names = parse_csv_record(h.substr(0, h.size() - 2));
    ASSERT_TRUE(names.has_value());

    const std::string name = "a,\"b\"\n\x1b";
    Row r = make_row(7, 12.5, true);
    r.name = name;
    for (const Row& each : {r, make_row(8, 0, false)}) {
      FixedText<kMaxLineBytes> line;
      append_csv_row(line, each, groups, test_stamp());
      std::string l(line.view());
      ASSERT_EQ(l.substr(l.size() - 2), "\r\n");
      std::string body = l.substr(0, l.size() - 2);
      EXPECT_EQ(body.find_first_of("\r\n"), std::string::npos);
      EXPECT_TRUE(terminal_safe(body));
      auto fields = parse_csv_record(body);
      ASSERT_TRUE(fields.has_value()) << body;
      ASSERT_EQ(fields->size(), names->size());
      for (size_t i = 0; i < names->size(); ++i) {
        const std::string& col = (*names)[i];
        if (col == "name" && each.pid == 7) {
          EXPECT_EQ((*fields)[i], "a,\"b\"\\x0a\\x1b");
        }
        if (col == "pid") {
          EXPECT_EQ((*fields)[i], std::to_string(each.pid));
        }
        if (col == "new") {
          EXPECT_EQ((*fields)[i], each.rates_known ? "0" : "1");
        }
        if (col == "read_bytes_per_s") {
          EXPECT_EQ((*fields)[i], each.rates_known ? "987.500" : "");
        }
      }
    }
  }
}

TEST(TavostatReport, TableColumnsLineUp) {
  FixedText<kMaxLineBytes> header;
  ReportStamp stamp = test_stamp();
  TableLayout full = fit_table(kAll, kCpuColumn, 0);
  append_table_header(header, full, stamp);
  std::string h(header.view());
  size_t name_at = h.find("  NAME");
  ASSERT_NE(name_at, std::string::npos);

  const std::string hostile = "x\x1b[2J\x9b\n";
  Row busy = make_row(1234567, 1999.95, true);
  busy.name = hostile;
  busy.r.read = 5.5e12;
  busy.r.wakeups = 123456789;
  busy.age_ns = UINT64_MAX;
  Row fresh = make_row(2, 0, false, "fresh");
  for (const Row& r : {busy, fresh}) {
    FixedText<kMaxLineBytes> line;
    append_table_row(line, r, full, stamp);
    std::string l(line.view());
    ASSERT_EQ(l.back(), '\n');
    l.pop_back();
    EXPECT_TRUE(terminal_safe(l)) << l;
    EXPECT_EQ(l.substr(0, 8), "12:34:56");
    EXPECT_EQ(l.substr(name_at, 2), "  ") << l;
    EXPECT_NE(l[name_at + 2], ' ') << l;
  }
  FixedText<kMaxLineBytes> line;
  append_table_row(line, fresh, full, stamp);
  EXPECT_NE(std::string(line.view()).find(" new "), std::string::npos) << line.view();
}

std::string emit(const std::vector<std::vector<Row>>& reports, const Options& opt, bool header_each,
                 bool totals = false) {
  char* buf = nullptr;
  size_t len = 0;
  FILE* f = open_memstream(&buf, &len);
  ReportState state;
  TableShape shape;
  shape.header_each = header_each;
  shape.totals = totals;
  for (const auto& rows : reports) {
    ReportTotals sum;
    for (const Row& r : rows) add_to_totals(sum, r);
    EXPECT_TRUE(emit_report(f, rows, sum, opt, test_stamp(), shape, state));
  }
  std::fclose(f);
  std::string out(buf, len);
  std::free(buf);
  return out;
}

TEST(TavostatReport, HeadersOncePerRunOrPerReport) {
  Options opt;
  opt.groups = kAll;
  std::vector<std::vector<Row>> reports = {{make_row(1, 5), make_row(2, 3)}, {make_row(1, 4)}};

  opt.sort = kCpuColumn;
  opt.format = OutputFormat::csv;
  auto csv = split_lines(emit(reports, opt, true), "\r\n");
  ASSERT_EQ(csv.size(), 4u);
  EXPECT_EQ(csv[0].rfind("timestamp,", 0), 0u);

  opt.format = OutputFormat::json;
  auto lines = split_lines(emit(reports, opt, true));
  ASSERT_EQ(lines.size(), 3u);
  for (const auto& l : lines) EXPECT_TRUE(parse_json(l).has_value()) << l;

  opt.format = OutputFormat::table;
  auto each = split_lines(emit(reports, opt, true));
  ASSERT_EQ(each.size(), 6u);  // header, 2 rows, blank, header, 1 row
  EXPECT_EQ(each[3], "");
  EXPECT_NE(each[4].find("PID"), std::string::npos);
  auto once = split_lines(emit(reports, opt, false));
  EXPECT_EQ(once.size(), 4u);
}

TEST(TavostatReport, RowsPerReport) {
  Options opt;
  struct {
    int64_t top;
    int terminal;
    size_t rows;
    bool totals;
  } cases[] = {{-1, 0, 20, true}, {-1, 50, 46, true}, {-1, 50, 47, false}, {-1, 2, 1, true},
               {0, 50, 0, true},  {5, 0, 5, true},    {5, 50, 5, true}};
  for (const auto& c : cases) {
    opt.top = c.top;
    EXPECT_EQ(rows_to_show(opt, c.terminal, c.totals), c.rows) << c.top << " " << c.terminal;
  }
}

// Every table line of one report, at one width.
std::vector<std::string> table_lines(const std::vector<Row>& rows, uint64_t groups, size_t sort,
                                     size_t width) {
  TableLayout layout = fit_table(groups, sort, width);
  std::vector<std::string> lines;
  FixedText<kMaxLineBytes> line;
  append_table_header(line, layout, test_stamp());
  lines.emplace_back(line.view());
  ReportTotals totals;
  for (const Row& r : rows) {
    line.clear();
    append_table_row(line, r, layout, test_stamp());
    lines.emplace_back(line.view());
    add_to_totals(totals, r);
  }
  line.clear();
  append_table_totals(line, totals, layout, test_stamp());
  lines.emplace_back(line.view());
  for (auto& l : lines) {
    EXPECT_FALSE(l.empty());
    if (!l.empty() && l.back() == '\n') l.pop_back();
  }
  return lines;
}

TEST(TavostatReport, TableFitsEveryWidth) {
  const std::string long_name(120, 'n');
  const std::string wide_name =
      "\xe5\xbd\xa2\xe5\xbd\xa2\xe5\xbd\xa2\xe5\xbd\xa2\xe5\xbd\xa2"
      "\xe5\xbd\xa2\xe5\xbd\xa2\xe5\xbd\xa2\xe5\xbd\xa2\xe5\xbd\xa2";
  const std::string hostile = "x\x1b[2J\x9b\n";
  std::vector<Row> rows = {make_row(1234567, 1999.95, true), make_row(2, 0, false, "fresh"),
                           make_row(3, 50, true), make_row(4, 25, true)};
  rows[0].name = long_name;
  rows[0].user = "a_user_name_longer_than_its_column";
  rows[0].uid_known = true;
  rows[0].r.read = 5.5e12;
  rows[0].r.wakeups = 123456789;
  rows[0].age_ns = UINT64_MAX;
  rows[2].name = wide_name;
  rows[3].name = hostile;
  const size_t read_column = find_sort_column("read");
  for (size_t width : {20u, 40u, 60u, 80u, 100u, 120u, 132u, 200u}) {
    for (size_t sort : {kCpuColumn, read_column}) {
      SCOPED_TRACE("width " + std::to_string(width) + ", sort " +
                   std::string(kColumns[sort].sort_name));
      auto lines = table_lines(rows, kAll, sort, width);
      TableLayout layout = fit_table(kAll, sort, width);
      EXPECT_TRUE(layout.show[sort]) << "the sort column went";
      for (const auto& l : lines) {
        EXPECT_TRUE(terminal_safe(l)) << l;
        EXPECT_LE(text_columns(l), width) << l;
      }
      if (width >= 80) {
        // Cut names end with the mark; every name starts at the header's NAME.
        size_t name_at = lines[0].find("  NAME");
        ASSERT_NE(name_at, std::string::npos) << lines[0];
        EXPECT_EQ(lines[1].back(), kCutMark) << lines[1];
        EXPECT_EQ(lines[1].substr(name_at, 3), "  n") << lines[1];
        EXPECT_EQ(lines[3].substr(name_at, 2), "  ") << lines[3];
        EXPECT_NE(lines.back().find("total of 4"), std::string::npos) << lines.back();
      }
    }
  }
  // A wide terminal drops nothing; 80 and 120 narrow the columns, and 80
  // drops some, least telling first.
  TableLayout wide = fit_table(kAll, kCpuColumn, 200);
  EXPECT_FALSE(wide.narrow);
  EXPECT_TRUE(wide.clock);
  TableLayout at120 = fit_table(kAll, kCpuColumn, 120);
  EXPECT_TRUE(at120.narrow);
  EXPECT_TRUE(at120.clock);
  TableLayout at80 = fit_table(kAll, kCpuColumn, 80);
  EXPECT_FALSE(at80.show[find_sort_column("pageins")]);
  EXPECT_TRUE(at80.show[find_sort_column("read")]);
  EXPECT_TRUE(at80.show[find_sort_column("pid")]);
  // Without a terminal nothing is cut.
  auto unlimited = table_lines(rows, kAll, kCpuColumn, 0);
  EXPECT_NE(unlimited[1].find(long_name), std::string::npos);
}

// The totals line adds up every row with known rates, shown or not (the
// machine's power among them), and its cells sit under the header's columns.
TEST(TavostatReport, TotalsLineAddsUpEveryRow) {
  Row a = make_row(1, 10);
  a.r.power = 2.5;
  a.r.energy = 2.5;
  Row b = make_row(2, 30);
  b.r.power = 40;
  Row unknown = make_row(3, 0, false);
  unknown.r.power = 1000;  // not known: not added
  ReportTotals total;
  for (const Row& r : {a, b, unknown}) add_to_totals(total, r);
  EXPECT_EQ(total.processes, 3u);
  EXPECT_DOUBLE_EQ(total.sum.cpu, 40);
  EXPECT_DOUBLE_EQ(total.sum.power, 42.5);
  EXPECT_DOUBLE_EQ(total.sum.energy, 2.5);
  EXPECT_DOUBLE_EQ(total.sum.read, 990 + 970);

  for (size_t width : {0u, 80u, 120u}) {
    SCOPED_TRACE(width);
    TableLayout layout = fit_table(kAll, kCpuColumn, width);
    ASSERT_TRUE(layout.show[find_sort_column("power")]);
    FixedText<kMaxLineBytes> header, line;
    append_table_header(header, layout, test_stamp());
    append_table_totals(line, total, layout, test_stamp());
    const std::string h(header.view()), l(line.view());
    const size_t power_end = h.find("POWER") + 5;
    ASSERT_NE(h.find("POWER"), std::string::npos);
    EXPECT_EQ(l.substr(power_end - 4, 4), "42.5") << l;
    EXPECT_EQ(l.substr(h.find("  NAME"), 10), "  total of") << l;
  }
}

TEST(TavostatReport, TotalsAddTheRowsWithRates) {
  std::vector<Row> rows = {make_row(1, 10), make_row(2, 30.5), make_row(3, 99, false)};
  ReportTotals t;
  for (const Row& r : rows) add_to_totals(t, r);
  EXPECT_EQ(t.processes, 3u);
  EXPECT_DOUBLE_EQ(t.sum.cpu, 40.5);
  EXPECT_DOUBLE_EQ(t.sum.read, 990 + 969.5);
  auto lines = table_lines(rows, TAVO_SAMPLE_CPU | TAVO_SAMPLE_NAME, kCpuColumn, 0);
  EXPECT_NE(lines.back().find("  40.5 "), std::string::npos) << lines.back();
  EXPECT_NE(lines.back().find("total of 3 processes"), std::string::npos) << lines.back();
}

TEST(TavostatReport, UserAndCommandColumns) {
  const std::string command = "prog --flag \x1b[2J";
  Row r = make_row(5, 1.5, true, "prog");
  r.uid = 1000;
  r.uid_known = true;
  r.user = "alice";
  r.command = command;
  const uint64_t groups = TAVO_SAMPLE_NAME | kGroupUser | kGroupCommand;
  auto j = parse_json(json_line(r, groups));
  ASSERT_TRUE(j.has_value());
  EXPECT_EQ(j->at("user").str, "alice");
  EXPECT_EQ(j->at("cmdline").str, command);
  EXPECT_EQ(j->at("name").str, "prog");
  Row unknown = r;
  unknown.uid_known = false;
  unknown.user = {};
  auto k = parse_json(json_line(unknown, groups));
  ASSERT_TRUE(k.has_value());
  EXPECT_EQ(k->at("user").kind, Json::null_v);
  // On the terminal the command line takes the name's place, escaped.
  auto lines = table_lines({r}, groups, find_sort_column("pid"), 0);
  EXPECT_NE(lines[0].find("COMMAND"), std::string::npos) << lines[0];
  EXPECT_EQ(lines[0].find("NAME"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("alice"), std::string::npos) << lines[1];
  EXPECT_NE(lines[1].find("  prog --flag \\x1b[2J"), std::string::npos) << lines[1];
  FixedText<kMaxLineBytes> header;
  append_csv_header(header, groups);
  EXPECT_EQ(std::string(header.view()), "timestamp,elapsed_s,pid,user,name,cmdline,new,exited,exited_count\r\n");
}

}  // namespace
}  // namespace tavo::cli
