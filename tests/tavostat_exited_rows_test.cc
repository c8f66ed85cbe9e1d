// Rows of exited processes: one per process, folded by name and owner when
// several share them, filtered as live rows are, and shown in every format
// with their count.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "cli/exited_rows.h"
#include "cli/options.h"
#include "cli/report.h"
#include "cli/row_filter.h"
#include "tavosample.h"

namespace tavo::cli {
namespace {

tavo_task_sample exited(int32_t pid, const char* name, uint64_t cpu_ns, uint64_t age_ns) {
  tavo_task_sample t{};
  t.pid = pid;
  std::strncpy(t.name, name, sizeof t.name - 1);
  t.power.total_user = cpu_ns;
  t.age = age_ns;
  return t;
}

class ExitedRowsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    records_ = {exited(10, "cc1plus", 300'000'000, 400'000'000),
                exited(11, "cc1plus", 200'000'000, 3'000'000'000),
                exited(12, "sh", 10'000'000, 20'000'000),
                exited(13, "cc1plus", 50'000'000, 60'000'000)};
    set_.tasks = records_.data();
    set_.num_tasks = static_cast<int32_t>(records_.size());
    info_.elapsed_ns = 1'000'000'000;
    // One live row first; pids 10 and 11 were the user's in the last report.
    live_.pid = 5;
    live_.uid = 1000;
    live_.uid_known = true;
    std::vector<Row> last(2);
    last[0].pid = 10;
    last[1].pid = 11;
    for (Row& r : last) r.uid = 1000, r.uid_known = true;
    rows_.keep_owners(last);
  }

  std::vector<Row> report(const Options& opt) {
    std::vector<Row> rows{live_};
    rows_.append(set_, info_, true, rows);
    RowFilter filter(opt);
    rows.resize(fold_exited(std::span<Row>(rows.data(), filter.apply(rows))));
    return rows;
  }

  std::vector<tavo_task_sample> records_;
  tavo_samples set_{};
  IntervalInfo info_;
  Row live_;
  ExitedRows rows_;
};

TEST_F(ExitedRowsTest, RowsOfOneNameAndOwnerFoldWithTheirCountAndSummedRates) {
  const std::vector<Row> rows = report(Options{});
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0].pid, 5) << "live rows stay first";
  EXPECT_EQ(rows[0].exited_count, 0u);
  // cc1plus of uid 1000 (10, 11), then the one of no known owner, then sh.
  EXPECT_EQ(rows[1].name, "cc1plus");
  EXPECT_FALSE(rows[1].uid_known);
  EXPECT_EQ(rows[1].exited_count, 1u);
  EXPECT_EQ(rows[1].pid, 13);
  EXPECT_EQ(rows[2].name, "cc1plus");
  EXPECT_TRUE(rows[2].uid_known);
  EXPECT_EQ(rows[2].exited_count, 2u);
  EXPECT_DOUBLE_EQ(rows[2].r.cpu, 50.0);
  EXPECT_EQ(rows[2].state, RowState::seen) << "one of them was older than the interval";
  EXPECT_EQ(rows[3].name, "sh");
  EXPECT_EQ(rows[3].state, RowState::started);

  ReportTotals totals;
  for (const Row& r : rows) add_to_totals(totals, r);
  EXPECT_EQ(totals.processes, 5u);
  EXPECT_EQ(totals.exited, 4u);
  EXPECT_DOUBLE_EQ(totals.sum.cpu, 56.0);
}

TEST_F(ExitedRowsTest, FiltersApplyToExitedRows) {
  Options by_user;
  by_user.user_filter = true;
  by_user.uid = 1000;
  std::vector<Row> rows = report(by_user);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1].exited_count, 2u);

  Options by_name;
  by_name.command_regex = "^sh$";
  rows = report(by_name);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].pid, 12);
}

TEST_F(ExitedRowsTest, EveryFormatMarksExitedRowsAndTheirCount) {
  const std::vector<Row> rows = report(Options{});
  ReportStamp stamp;
  stamp.elapsed_s = 1.0;
  const uint64_t groups = TAVO_SAMPLE_CPU | TAVO_SAMPLE_NAME;
  struct Case {
    const Row* row;
    const char* json;
    const char* table;
    const char* csv_tail;
  } cases[] = {
      {&rows[2], "\"pid\":null,", "cc1plus (2 exited)", ",1,2\r\n"},
      {&rows[3], "\"pid\":12,", "sh (exited)", ",1,1\r\n"},
      {&rows[0], "\"pid\":5,", "", ",0,0\r\n"},
  };
  const TableLayout layout = fit_table(groups, 0, 0);
  for (const Case& c : cases) {
    FixedText<kMaxLineBytes> json, table, csv;
    append_json_row(json, *c.row, groups, stamp);
    append_table_row(table, *c.row, layout, stamp);
    append_csv_row(csv, *c.row, groups, stamp);
    const std::string j(json.view()), t(table.view()), v(csv.view());
    EXPECT_NE(j.find(c.json), std::string::npos) << j;
    EXPECT_EQ(j.find("\"exited\":true") != std::string::npos, c.row->exited_count != 0) << j;
    if (c.row->exited_count > 1) {
      EXPECT_NE(j.find("\"exited_count\":2"), std::string::npos) << j;
    }
    EXPECT_NE(t.find(c.table), std::string::npos) << t;
    EXPECT_EQ(v.substr(v.size() - std::strlen(c.csv_tail)), c.csv_tail) << v;
  }
  ReportTotals totals;
  for (const Row& r : rows) add_to_totals(totals, r);
  FixedText<kMaxLineBytes> line;
  append_table_totals(line, totals, layout, stamp);
  EXPECT_NE(std::string(line.view()).find("total of 5 processes (4 exited)"), std::string::npos)
      << line.view();
}

}  // namespace
}  // namespace tavo::cli
