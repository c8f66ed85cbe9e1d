// tavostat: the option parser on tables of argument vectors.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "cli/columns.h"
#include "cli/options.h"
#include "cli/usage.h"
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
// Options.

constexpr uint64_t kSec = 1000000000;

struct Parsed {
  ParseResult result;
  Options opt;
  std::string error;
};

Parsed parse(std::vector<const char*> args) {
  args.insert(args.begin(), "tavostat");
  Parsed p;
  FixedText<512> error;
  p.result = parse_options(static_cast<int>(args.size()), args.data(), p.opt, error);
  p.error = std::string(error.view());
  return p;
}

constexpr uint64_t kAll = TAVO_SAMPLE_NAME | TAVO_SAMPLE_CPU | TAVO_SAMPLE_DISK | TAVO_SAMPLE_WAIT |
                          TAVO_SAMPLE_NETWORK | TAVO_SAMPLE_GPU | TAVO_SAMPLE_AGE | kGroupUser | TAVO_SAMPLE_MEMORY;

TEST(TavostatOptions, Accepted) {
  auto d = parse({});
  ASSERT_EQ(d.result, ParseResult::run);
  EXPECT_EQ(d.opt.interval_ns, kSec);
  EXPECT_EQ(d.opt.count, 0u);
  EXPECT_EQ(d.opt.groups, kAll);
  EXPECT_EQ(d.opt.sort, find_sort_column("cpu"));
  EXPECT_EQ(d.opt.top, -1);
  EXPECT_TRUE(d.opt.pids.empty());
  EXPECT_EQ(d.opt.format, OutputFormat::table);
  EXPECT_EQ(sample_flags(d.opt), static_cast<uint64_t>(TAVO_SAMPLE_ALL | TAVO_SAMPLE_MEMORY));

  struct {
    std::vector<const char*> args;
    void (*check)(const Options&);
  } cases[] = {
      {{"0.2", "3"},
       [](const Options& o) {
         EXPECT_EQ(o.interval_ns, 200000000u);
         EXPECT_EQ(o.count, 3u);
       }},
      {{".5"}, [](const Options& o) { EXPECT_EQ(o.interval_ns, 500000000u); }},
      {{"2."}, [](const Options& o) { EXPECT_EQ(o.interval_ns, 2 * kSec); }},
      {{"-s", "wait"}, [](const Options& o) { EXPECT_EQ(o.sort, find_sort_column("wait")); }},
      {{"-swakeups"}, [](const Options& o) { EXPECT_EQ(o.sort, find_sort_column("wakeups")); }},
      {{"--sort=rx"}, [](const Options& o) { EXPECT_EQ(o.sort, find_sort_column("rx")); }},
      {{"--sort", "name"}, [](const Options& o) { EXPECT_EQ(o.sort, find_sort_column("name")); }},
      {{"-n", "5"}, [](const Options& o) { EXPECT_EQ(o.top, 5); }},
      {{"-n0"}, [](const Options& o) { EXPECT_EQ(o.top, 0); }},
      {{"-g", "cpu,disk"},
       [](const Options& o) {
         EXPECT_EQ(o.groups, TAVO_SAMPLE_CPU | TAVO_SAMPLE_DISK);
         EXPECT_EQ(sample_flags(o), TAVO_SAMPLE_CPU | TAVO_SAMPLE_DISK | TAVO_SAMPLE_AGE);
       }},
      {{"-g", "disk"}, [](const Options& o) { EXPECT_EQ(o.sort, find_sort_column("pid")); }},
      {{"-g", "disk", "-s", "read"},
       [](const Options& o) { EXPECT_EQ(o.sort, find_sort_column("read")); }},
      {{"-g", "net,net"}, [](const Options& o) { EXPECT_EQ(o.groups, TAVO_SAMPLE_NETWORK); }},
      {{"-p", "123"}, [](const Options& o) { EXPECT_EQ(o.pids, std::vector<int32_t>{123}); }},
      {{"--pid=0"}, [](const Options& o) { EXPECT_EQ(o.pids, std::vector<int32_t>{0}); }},
      {{"--json", "1", "2"},
       [](const Options& o) {
         EXPECT_EQ(o.format, OutputFormat::json);
         EXPECT_EQ(o.count, 2u);
       }},
      {{"--csv"}, [](const Options& o) { EXPECT_EQ(o.format, OutputFormat::csv); }},
      {{"--", "3"}, [](const Options& o) { EXPECT_EQ(o.interval_ns, 3 * kSec); }},
      {{"-p", "30,1,30,7"},
       [](const Options& o) {
         EXPECT_EQ(o.pids, (std::vector<int32_t>{1, 7, 30}));
       }},
      {{"-u", "root"},
       [](const Options& o) {
         EXPECT_TRUE(o.user_filter);
         EXPECT_EQ(o.uid, 0u);
       }},
      {{"--user=4000000"}, [](const Options& o) { EXPECT_EQ(o.uid, 4000000u); }},
      {{"-C", "^ba(sh|r)$"}, [](const Options& o) { EXPECT_EQ(o.command_regex, "^ba(sh|r)$"); }},
      {{"-l", "-g", "cpu"},
       [](const Options& o) {
         EXPECT_EQ(o.groups, TAVO_SAMPLE_CPU | kGroupCommand);
         EXPECT_EQ(sample_flags(o), TAVO_SAMPLE_CPU | TAVO_SAMPLE_AGE);
       }},
      {{"-g", "user,age", "-s", "user"},
       [](const Options& o) {
         EXPECT_EQ(o.groups, kGroupUser | TAVO_SAMPLE_AGE);
         EXPECT_EQ(o.sort, find_sort_column("user"));
       }},
      {{"--power-model", "20,120"},
       [](const Options& o) { EXPECT_STREQ(o.power_model, "20,120"); }},
      {{"--power-model=0.5,7.25"},
       [](const Options& o) { EXPECT_STREQ(o.power_model, "0.5,7.25"); }},
      {{"-s", "power"}, [](const Options& o) { EXPECT_EQ(o.sort, find_sort_column("power")); }},
      {{"-ql"},
       [](const Options& o) {
         EXPECT_TRUE(o.quiet);
         EXPECT_NE(o.groups & kGroupCommand, 0u);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "" : c.args[0]);
    auto p = parse(c.args);
    ASSERT_EQ(p.result, ParseResult::run) << p.error;
    c.check(p.opt);
  }
  EXPECT_EQ(parse({"-h"}).result, ParseResult::help);
  EXPECT_EQ(parse({"1", "--help"}).result, ParseResult::help);
  EXPECT_EQ(parse({"--version"}).result, ParseResult::version);
}

TEST(TavostatOptions, Refused) {
  const std::vector<std::vector<const char*>> cases = {
      {"-s", "bogus"},
      {"-s"},
      {"-n", "x"},
      {"-n", "-1"},
      {"0"},
      {"0.001"},
      {"1", "0"},
      {"1", "2", "3"},
      {"--json", "--csv"},
      {"-g", "foo"},
      {"-g", ""},
      {"-g", "cpu,"},
      {"-g", "disk", "-s", "cpu"},
      {"-p"},
      {"-p", "abc"},
      {"-p", "99999999999"},
      {"--bogus"},
      {"-x"},
      {"1e3"},
      {"inf"},
      {"nan"},
      {"--json=1"},
      {"1.2.3"},
      {"+1"},
      {"-1"},
      {"1", "-0"},
      {"."},
      {""},
      {"-p", "1,"},
      {"-p", ",1"},
      {"-p", "1,,2"},
      {"-p", "1,x"},
      {"-u"},
      {"-u", "no_such_user_here"},
      {"-u", ""},
      {"-C", "("},
      {"-C", ""},
      {"--power-model"},
      {"--power-model", "120,20"},
      {"--power-model", "20"},
      {"--power-model", "20,"},
      {"--power-model", "-1,5"},
      {"--power-model", "1e3,2e3"},
      {"--power-model", "20,120,5"},
      {"--power-model", "0,200000"},
      {"-l=1"},
      {"-g", "cpu", "-s", "user"},
      {"-s", "cmdline"},
  };
  for (const auto& args : cases) {
    std::string joined;
    for (const char* a : args) joined += std::string(a) + " ";
    SCOPED_TRACE(joined);
    auto p = parse(args);
    EXPECT_EQ(p.result, ParseResult::error);
    EXPECT_FALSE(p.error.empty());
  }
  // An argument echoed in the message is escaped like a name.
  auto hostile = parse({"-s", "\x1b[2J"});
  EXPECT_NE(hostile.error.find("\\x1b[2J"), std::string::npos) << hostile.error;
  EXPECT_TRUE(terminal_safe(hostile.error));
}

}  // namespace
// The help text and the manual page say what every column of the table is:
// its title (the narrow one too), and its JSON and CSV key in the manual.
TEST(TavostatDocs, HelpAndManualListEveryColumn) {
  std::ifstream in(std::string(TAVO_SOURCE_DIR) + "/man/tavostat.1");
  ASSERT_TRUE(in.good());
  std::stringstream text;
  text << in.rdbuf();
  const std::string man = text.str();
  const size_t columns_at = man.find(".SH COLUMNS");
  ASSERT_NE(columns_at, std::string::npos);
  const std::string section = man.substr(columns_at, man.find(".SH ", columns_at + 1) - columns_at);
  const std::string help(help_text());
  const size_t help_at = help.find("\nCOLUMNS\n");
  ASSERT_NE(help_at, std::string::npos);
  const std::string help_columns = help.substr(help_at, help.find("\n\n", help_at + 10) - help_at);
  for (const Column& c : kColumns) {
    SCOPED_TRACE(std::string(c.key));
    EXPECT_NE(section.find(std::string(c.key)), std::string::npos) << "key not in the manual";
    if (c.title.empty()) continue;
    const std::string title(c.title);
    bool in_man = false;  // on a column's own .BR line, alone or paired
    std::istringstream lines(section);
    for (std::string l; std::getline(lines, l);)
      if (l.rfind(".BR \"", 0) == 0 && l.find(title) < l.find("\" \"")) in_man = true;
    EXPECT_TRUE(in_man) << "title not in the manual";
    // Bounded by spaces, so that %USR does not stand in for USR, nor RX/s for X/s.
    bool in_help = false;
    for (size_t at = help_columns.find(title); at != std::string::npos;
         at = help_columns.find(title, at + 1)) {
      const char before = help_columns[at - 1];
      const char after = at + title.size() < help_columns.size() ? help_columns[at + title.size()] : ' ';
      if ((before == ' ' || before == '(') && (after == ' ' || after == ':' || after == ','))
        in_help = true;
    }
    EXPECT_TRUE(in_help) << "title not in the help's COLUMNS";
  }
  // The text on traffic names what is counted now.
  EXPECT_EQ(help.find("TCP payload"), std::string::npos);
  EXPECT_EQ(section.find("TCP payload"), std::string::npos);
}

// The counter table names each quantity's column title, key and group; the
// columns written by hand for the fixed record must say the same, and show
// it in the cell kind its unit and kind call for.
TEST(TavostatColumns, AgreeWithTheCounterTable) {
  struct TableRow {
    const char* id;
    uint64_t group;
    std::string_view kind, unit, title, key;
  };
#define TAVO_TEST_ROW(id, group, sgroup, source, reply, rmember, place, member, kind, unit, \
                      title, key, family)                                                  \
  TableRow{#id, group, #kind, #unit, title, key},
  const TableRow rows[] = {TAVO_PROCESS_COUNTERS(TAVO_TEST_ROW)};
#undef TAVO_TEST_ROW
  size_t checked = 0;
  for (const TableRow& row : rows) {
    if (row.key.empty()) continue;
    SCOPED_TRACE(row.id);
    const Column* col = nullptr;
    for (const Column& c : kColumns)
      if (c.key == row.key) col = &c;
    ASSERT_NE(col, nullptr) << "no column has the key " << row.key;
    EXPECT_EQ(col->title, row.title);
    EXPECT_EQ(col->group, row.group);
    CellKind want = CellKind::number;
    if (row.unit == "nj") {
      want = CellKind::joules;
    } else if (row.kind == "gauge") {
      want = row.unit == "ns" ? CellKind::age : row.unit == "bytes" ? CellKind::size
                                                                    : CellKind::number;
    } else {
      want = row.unit == "ns" ? CellKind::percent : row.unit == "bytes" ? CellKind::bytes
                                                                        : CellKind::count;
    }
    EXPECT_EQ(static_cast<int>(col->kind), static_cast<int>(want)) << row.unit << " " << row.kind;
    ++checked;
  }
  EXPECT_GT(checked, 15u);
}

}  // namespace tavo::cli
