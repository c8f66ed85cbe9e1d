// tavostat: rates from two records, rows from two passes, and their order.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "cli/build_rows.h"
#include "cli/columns.h"
#include "cli/escape.h"
#include "cli/options.h"
#include "cli/rates.h"
#include "cli/row_filter.h"
#include "cli/sort_rows.h"
#include "cli/status_uid.h"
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
// Rates.

constexpr uint64_t kSec = 1000000000;

tavo_task_sample record(int32_t pid, uint64_t age_ns, uint64_t user_ns, uint64_t system_ns = 0) {
  tavo_task_sample r{};
  r.pid = pid;
  std::snprintf(r.name, sizeof r.name, "p%d", static_cast<int>(pid));
  r.age = age_ns;
  r.power.total_user = user_ns;
  r.power.total_system = system_ns;
  return r;
}

tavo_task_sample growth_of(const tavo_task_sample& now, const tavo_task_sample* before) {
  if (before == nullptr) return now;  // what the difference does for a pid it has not seen
  tavo_task_sample out;
  uint8_t flag = 0;
  EXPECT_EQ(tavo_task_subtract(&now, before, &out, &flag), 0);
  return out;
}

TEST(TavostatRates, FromTwoRecords) {
  struct RateCase {
    const char* what;
    tavo_task_sample now;
    std::optional<tavo_task_sample> before;
    uint64_t elapsed_ns;
    bool age_known;
    RowState state;
    bool rates_known;
    double cpu;
  } cases[] = {
      {"steady", record(7, 11 * kSec, 3 * kSec / 2, kSec / 4), record(7, 10 * kSec, kSec, 0), kSec,
       true, RowState::seen, true, 75},
      {"half-second interval", record(7, 11 * kSec, 3 * kSec / 2), record(7, 10500000000, kSec),
       kSec / 2, true, RowState::seen, true, 100},
      {"zero elapsed", record(7, 10 * kSec, 2 * kSec), record(7, 10 * kSec, kSec), 0, true,
       RowState::seen, false, 0},
      {"counter reset", record(7, 11 * kSec, kSec), record(7, 10 * kSec, 5 * kSec), kSec, true,
       RowState::seen, true, 0},
      {"ages off by the measuring error", record(7, 5990000000, 2 * kSec),
       record(7, 5 * kSec, kSec), kSec, true, RowState::seen, true, 100},
      {"new pid, started in the interval", record(8, 300000000, 200000000), std::nullopt, kSec,
       true, RowState::started, true, 20},
      {"new pid, older than the interval", record(8, 100 * kSec, 50 * kSec), std::nullopt, kSec,
       true, RowState::unknown, false, 0},
      {"new pid, no age", record(8, 0, 50 * kSec), std::nullopt, kSec, false, RowState::unknown,
       false, 0},
      {"reused pid, age went down", record(9, kSec / 2, 400000000),
       record(9, 100 * kSec, 90 * kSec), kSec, true, RowState::started, true, 40},
      {"reused pid, old one was younger", record(9, kSec / 2, 300000000), record(9, 10000000, 0),
       kSec, true, RowState::started, true, 30},
      {"reused pid, new one older than the interval", record(9, 5 * kSec, 4 * kSec),
       record(9, 9 * kSec, kSec), kSec, true, RowState::unknown, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const tavo_task_sample* before = c.before ? &*c.before : nullptr;
    tavo_task_sample growth = growth_of(c.now, before);
    IntervalInfo info;
    info.elapsed_ns = c.elapsed_ns;
    info.age_known = c.age_known;
    Row r = compute_row(growth, c.now, before, info);
    EXPECT_EQ(r.pid, c.now.pid);
    EXPECT_EQ(r.name, name_bytes(c.now.name));
    EXPECT_EQ(r.state, c.state);
    EXPECT_EQ(r.rates_known, c.rates_known);
    if (c.rates_known) {
      EXPECT_NEAR(r.r.cpu, c.cpu, 1e-9);
      EXPECT_LE(r.r.cpu, 100.0 + 1e-9);  // none of these processes has two threads
    }
  }
}

TEST(TavostatRates, EveryFieldHasItsColumn) {
  tavo_task_sample c{};
  c.power.total_user = 100000000;    // 0.1 s
  c.power.total_system = 200000000;  // 0.2 s
  c.power.task_interrupt_wakeups = 50;
  c.wait_state.total_wait_state_time = 400000000;
  c.diskio_bytesread = 4096;
  c.diskio_byteswritten = 8192;
  c.pageins = 6;
  c.network.rx_bytes = 1000;
  c.network.tx_bytes = 3000;
  c.gpu_utilisation = 20000000;
  c.task_energy = 3000000000;  // nJ: 3 J
  Rates r = rates_over(c, 2 * kSec);
  EXPECT_DOUBLE_EQ(r.user, 5);
  EXPECT_DOUBLE_EQ(r.system, 10);
  EXPECT_DOUBLE_EQ(r.cpu, 15);
  EXPECT_DOUBLE_EQ(r.wakeups, 25);
  EXPECT_DOUBLE_EQ(r.wait, 20);
  EXPECT_DOUBLE_EQ(r.read, 2048);
  EXPECT_DOUBLE_EQ(r.write, 4096);
  EXPECT_DOUBLE_EQ(r.pageins, 3);
  EXPECT_DOUBLE_EQ(r.rx, 500);
  EXPECT_DOUBLE_EQ(r.tx, 1500);
  EXPECT_DOUBLE_EQ(r.gpu, 1);
  EXPECT_DOUBLE_EQ(r.energy, 3);
  EXPECT_DOUBLE_EQ(r.power, 1.5);
}

// A small pair of sets as two passes leave them, and their difference made
// the way the library makes it: pair by pid, copy what is new.
struct TwoPasses {
  std::vector<tavo_task_sample> now_recs, before_recs, delta_recs;
  tavo_samples now{}, before{}, delta{};

  TwoPasses(std::vector<tavo_task_sample> n, std::vector<tavo_task_sample> b)
      : now_recs(std::move(n)), before_recs(std::move(b)) {
    size_t j = 0;
    for (const auto& rec : now_recs) {
      while (j < before_recs.size() && before_recs[j].pid < rec.pid) ++j;
      bool paired = j < before_recs.size() && before_recs[j].pid == rec.pid;
      delta_recs.push_back(growth_of(rec, paired ? &before_recs[j] : nullptr));
    }
    wrap(now, now_recs);
    wrap(before, before_recs);
    wrap(delta, delta_recs);
  }
  static void wrap(tavo_samples& s, std::vector<tavo_task_sample>& recs) {
    s.num_tasks = s.max_tasks = static_cast<int32_t>(recs.size());
    s.tasks = recs.empty() ? nullptr : recs.data();
  }
};

TEST(TavostatRates, RowsPairBothPassesByPid) {
  TwoPasses p({record(1, 11 * kSec, 2 * kSec), record(5, kSec / 2, kSec / 4),
               record(9, kSec / 4, kSec / 10), record(20, 50 * kSec, kSec)},
              {record(1, 10 * kSec, kSec), record(3, 10 * kSec, 0), record(9, 40 * kSec, 39 * kSec),
               record(12, 10 * kSec, 0)});
  IntervalInfo info;
  info.elapsed_ns = kSec;
  std::vector<Row> rows;
  build_rows(p.now, p.before, p.delta, info, rows);
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0].pid, 1);
  EXPECT_EQ(rows[0].state, RowState::seen);
  EXPECT_NEAR(rows[0].r.cpu, 100, 1e-9);
  EXPECT_EQ(rows[1].pid, 5);  // new, started half a second ago
  EXPECT_EQ(rows[1].state, RowState::started);
  EXPECT_NEAR(rows[1].r.cpu, 25, 1e-9);
  EXPECT_EQ(rows[2].pid, 9);  // reused: the counters are the new process's own
  EXPECT_EQ(rows[2].state, RowState::started);
  EXPECT_NEAR(rows[2].r.cpu, 10, 1e-9);
  EXPECT_EQ(rows[3].pid, 20);  // new to the sample, older than the interval
  EXPECT_EQ(rows[3].state, RowState::unknown);
  EXPECT_FALSE(rows[3].rates_known);

  // An empty older pass: every process is new.
  TwoPasses first({record(1, 11 * kSec, 2 * kSec)}, {});
  build_rows(first.now, first.before, first.delta, info, rows);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].state, RowState::unknown);

  TwoPasses none({}, {record(1, 11 * kSec, 2 * kSec)});
  build_rows(none.now, none.before, none.delta, info, rows);
  EXPECT_TRUE(rows.empty());
}

// ---------------------------------------------------------------------------
// Sorting.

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

std::vector<int32_t> pids(const std::vector<Row>& rows, size_t n) {
  std::vector<int32_t> out;
  for (size_t i = 0; i < n; ++i) out.push_back(rows[i].pid);
  return out;
}

TEST(TavostatSort, ByColumn) {
  const std::vector<Row> input = {make_row(4, 10, true, "delta"), make_row(2, 50, true, "bravo"),
                                  make_row(9, 0, false, "alpha"), make_row(3, 10, true, "charlie"),
                                  make_row(1, 99, true, "echo")};
  struct {
    std::string_view key;
    size_t top;
    std::vector<int32_t> order;
  } cases[] = {
      {"cpu", 0, {1, 2, 3, 4, 9}},  // ties by pid, unknown rates last
      {"cpu", 2, {1, 2}},          {"read", 0, {3, 4, 2, 1, 9}}, {"pid", 0, {1, 2, 3, 4, 9}},
      {"name", 3, {9, 2, 3}},      {"cpu", 99, {1, 2, 3, 4, 9}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    std::vector<Row> rows = input;
    size_t n = sort_rows(rows, find_sort_column(c.key), c.top);
    EXPECT_EQ(pids(rows, n), c.order);
  }
}

TEST(TavostatFilter, ByUserAndName) {
  const std::string full(128, 'z');  // a name that fills the record, no NUL in the view
  struct {
    const char* what;
    bool by_user;
    uint32_t uid;
    const char* pattern;
    std::vector<int32_t> kept;
  } cases[] = {
      {"nothing", false, 0, "", {1, 2, 3, 4, 5}},
      {"owner", true, 1000, "", {1, 3}},
      {"owner unknown is never kept", true, 0, "", {2}},
      {"name", false, 0, "^ba(sh|r)$", {1, 2}},
      {"both", true, 1000, "^ba", {1}},
      {"a full-width name", false, 0, "^z{128}$", {5}},
      {"bytes after a newline", false, 0, "^evil", {4}},
      // The command name (as pgrep) or the executable's file name.
      {"the executable's name", false, 0, "^python3\\.11$", {3}},
      {"either name", false, 0, "^(python3\\.11|bash)$", {1, 3}},
      {"an unread executable's name", false, 0, "^hidden$", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<Row> rows = {make_row(1, 0, true, "bash"), make_row(2, 0, true, "bar"),
                             make_row(3, 0, true, "zsh"), make_row(4, 0, true, "evil\n(bash)"),
                             make_row(5, 0, true, "")};
    rows[4].name = full;
    for (Row& r : rows) r.exe = r.name;
    rows[2].exe = "python3.11";
    rows[1].exe = "hidden";
    rows[1].exe_known = false;
    uint32_t uids[] = {1000, 0, 1000, 33, 0};
    for (size_t i = 0; i < rows.size(); ++i) {
      rows[i].uid = uids[i];
      rows[i].uid_known = i != 4;
    }
    const char* argv[8] = {"tavostat"};
    int argc = 1;
    std::string uid_text = std::to_string(c.uid);
    if (c.by_user) argv[argc++] = "-u", argv[argc++] = uid_text.c_str();
    if (*c.pattern != '\0') argv[argc++] = "-C", argv[argc++] = c.pattern;
    Options opt;
    FixedText<512> error;
    ASSERT_EQ(parse_options(argc, argv, opt, error), ParseResult::run) << error.view();
    RowFilter filter(opt);
    ASSERT_TRUE(filter.ok());
    size_t n = filter.apply(rows);
    EXPECT_EQ(pids(rows, n), c.kept);
  }
}

TEST(TavostatOwner, EffectiveUidFromStatus) {
  struct {
    const char* what;
    std::string status;
    bool ok;
    uint32_t uid;
  } cases[] = {
      {"effective, not real", "Name:\tsu\nUmask:\t0022\nUid:\t1000\t0\t0\t0\nGid:\t0\t0\t0\t0\n",
       true, 0},
      {"all the same", "Name:\tbash\nUid:\t33\t33\t33\t33\n", true, 33},
      {"a name that spells a Uid line", "Name:\tUid:\t7\t7\nUid:\t5\t6\t5\t5\n", true, 6},
      {"largest uid", "Name:\tx\nUid:\t4294967295\t4294967294\t0\t0\n", true, 4294967294u},
      {"beyond 32 bits", "Name:\tx\nUid:\t1\t4294967296\t0\t0\n", false, 0},
      {"no Uid line", "Name:\tx\nGid:\t0\t0\t0\t0\n", false, 0},
      {"cut after the real uid", "Name:\tx\nUid:\t1000", false, 0},
      {"one number on the line", "Name:\tx\nUid:\t1000\nGid:\t5\t5\n", false, 0},
      {"garbage", "Name:\tx\nUid:\t10a0\t5\n", false, 0},
      {"empty", "", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    uint32_t uid = 12345;
    EXPECT_EQ(parse_status_uid(c.status, &uid), c.ok);
    if (c.ok) {
      EXPECT_EQ(uid, c.uid);
    }
  }
}

}  // namespace
}  // namespace tavo::cli
