// tavostat's exporter: group accounting over synthetic passes, the exposition
// and its negotiation, options and the textfile, from tables of cases.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cli/exporter/connection_gate.h"
#include "cli/exporter/door_note.h"
#include "cli/exporter/exposition.h"
#include "cli/exporter/gpu_presence.h"
#include "cli/exporter/group_table.h"
#include "cli/exporter/listen_address.h"
#include "cli/exporter/textfile.h"
#include "cli/options.h"
#include "tavosample.h"

namespace tavo::cli::exporter {
namespace {

constexpr uint64_t kSec = 1000000000ull;
constexpr uint64_t kSlack = 30000000ull;

// The record of a process at a pass: CPU in ns, age from its start.
struct Proc {
  int32_t pid;
  const char* name;
  uint64_t start_ns;
  uint64_t user_ns;
  uint64_t disk_read = 0;
  uint64_t system_ns = 0;
};

tavo_task_sample record_at(const Proc& p, uint64_t clock_ns) {
  tavo_task_sample r{};
  r.pid = p.pid;
  std::snprintf(r.name, sizeof r.name, "%s", p.name);
  r.power.total_user = p.user_ns;
  r.power.total_system = p.system_ns;
  r.diskio_bytesread = p.disk_read;
  r.age = clock_ns - p.start_ns;
  return r;
}

// Name and pid from the record; "user" is a table the test fills.
class FakeResolver : public GroupResolver {
 public:
  std::map<int32_t, std::string> users;
  int calls = 0;
  GroupFound group_of(const tavo_task_sample& r, uint64_t, uint64_t, GroupBy by,
                      std::string& out) override {
    ++calls;
    out.clear();
    if (by == GroupBy::pid) {
      out = std::to_string(r.pid);
    } else if (by == GroupBy::user) {
      auto it = users.find(r.pid);
      out = it != users.end() ? it->second : std::string(kUnknownGroup);
    } else {
      append_safe_text(out, std::string_view(r.name, strnlen(r.name, sizeof r.name)));
    }
    return {};
  }
};

struct Accounting {
  FakeResolver resolver;
  GroupTable table;
  explicit Accounting(GroupTableConfig c = {}) : table(c, resolver) {}

  void pass(std::vector<Proc> procs, uint64_t clock_ns) {
    std::sort(procs.begin(), procs.end(),
              [](const Proc& a, const Proc& b) { return a.pid < b.pid; });
    std::vector<tavo_task_sample> recs;
    for (const auto& p : procs) recs.push_back(record_at(p, clock_ns));
    table.add_pass(recs, clock_ns, clock_ns);
  }
  std::map<std::string, uint64_t> user_ns() const {
    std::map<std::string, uint64_t> m;
    for (const auto& s : table.series()) m[std::string(s.group)] = (*s.totals)[Counter::user_ns];
    return m;
  }
  std::map<std::string, uint32_t> processes() const {
    std::map<std::string, uint32_t> m;
    for (const auto& s : table.series()) m[std::string(s.group)] = s.processes;
    return m;
  }
};

// ---------------------------------------------------------------------------
// Group accounting: each case is a run of passes and the user time every
// published group must hold after the last one.

struct PassSpec {
  uint64_t clock_s;
  std::vector<Proc> procs;
};

struct AccountingCase {
  const char* what;
  std::vector<PassSpec> passes;
  std::map<std::string, uint64_t> want;
};

TEST(ExporterGroups, CountersSurviveExitReuseAndRename) {
  const AccountingCase cases[] = {
      {"a process that exits keeps its final counts in its group",
       {{10, {{100, "web", 5 * kSec, 3 * kSec}, {101, "web", 5 * kSec, 1 * kSec}}},
        {11, {{100, "web", 5 * kSec, 4 * kSec}}}},
       {{"web", 5 * kSec}}},
      {"a reused pid with smaller counters adds to, never replaces, the old instance",
       {{10, {{100, "job", 1 * kSec, 7 * kSec}}},
        {11, {{100, "job", 10 * kSec + kSec / 2, 1 * kSec}}},
        {12, {{100, "job", 10 * kSec + kSec / 2, 2 * kSec}}}},
       {{"job", 9 * kSec}}},
      {"a reused pid with larger counters is a new instance, told by its age",
       {{10, {{100, "job", 1 * kSec, 2 * kSec}}},
        {11, {{100, "job", 10 * kSec + kSec / 2, 3 * kSec}}}},
       {{"job", 5 * kSec}}},
      {"a process seen again only adds its growth",
       {{10, {{7, "db", 2 * kSec, 4 * kSec}}},
        {11, {{7, "db", 2 * kSec, 5 * kSec}}},
        {12, {{7, "db", 2 * kSec, 5 * kSec}}}},
       {{"db", 5 * kSec}}},
      {"a counter that goes down in one instance (pid 0 sums live threads) adds nothing",
       {{10, {{0, "kernel_task", 0, 9 * kSec}}},
        {11, {{0, "kernel_task", 0, 8 * kSec}}},
        {12, {{0, "kernel_task", 0, 10 * kSec}}}},
       {{"kernel_task", 11 * kSec}}},
      {"a process left out of one pass goes on from its counters when it is back",
       {{10, {{7, "db", 2 * kSec, 4 * kSec}, {8, "db", 2 * kSec, 1 * kSec}}},
        {11, {{8, "db", 2 * kSec, 1 * kSec}}},
        {12, {{7, "db", 2 * kSec, 6 * kSec}, {8, "db", 2 * kSec, 1 * kSec}}}},
       {{"db", 7 * kSec}}},
      {"left out and then replaced by a reused pid: both instances count once",
       {{10, {{7, "db", 2 * kSec, 4 * kSec}}},
        {11, {}},
        {12, {{7, "db", 11 * kSec + kSec / 2, 1 * kSec}}}},
       {{"db", 5 * kSec}}},
      {"an exec moves later growth to the new name, the past stays",
       {{10, {{50, "sh", 1 * kSec, 1 * kSec}}}, {11, {{50, "burn", 1 * kSec, 3 * kSec}}}},
       {{"sh", 1 * kSec}, {"burn", 2 * kSec}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Accounting a;
    for (const auto& p : c.passes) a.pass(p.procs, p.clock_s * kSec);
    EXPECT_EQ(a.user_ns(), c.want);
  }
}

// A source whose split moves time from one half to the other between passes
// (the total exact, the halves sampled) must not make the exported CPU time
// pass the process's runtime: each half's growth is bounded by the total's.
TEST(ExporterGroups, CpuTimeAddsUpToTheRuntimeWhenTheSplitShifts) {
  struct Case {
    const char* what;
    std::vector<std::pair<uint64_t, uint64_t>> user_system;  // per pass
    uint64_t user, system;                                   // exported after the last
  };
  const uint64_t ms = 1000000;
  const Case cases[] = {
      {"user shifts to system",
       {{100 * ms, 100 * ms}, {90 * ms, 120 * ms}, {95 * ms, 130 * ms}},
       105 * ms,
       120 * ms},
      {"system shifts to user",
       {{100 * ms, 100 * ms}, {130 * ms, 80 * ms}, {140 * ms, 80 * ms}},
       120 * ms,
       100 * ms},
      {"back and forth",
       {{10 * ms, 10 * ms}, {5 * ms, 16 * ms}, {12 * ms, 10 * ms}, {8 * ms, 15 * ms}},
       11 * ms,
       12 * ms},
      {"both grow: each its own", {{1 * ms, 2 * ms}, {3 * ms, 5 * ms}}, 3 * ms, 5 * ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Accounting a;
    uint64_t clock = 10;
    for (const auto& [user, system] : c.user_system) {
      a.pass({{42, "split", 1 * kSec, user, 0, system}}, clock++ * kSec);
    }
    ASSERT_EQ(a.table.series().size(), 1u);
    const Counters& t = *a.table.series()[0].totals;
    EXPECT_EQ(t[Counter::user_ns] + t[Counter::system_ns],
              c.user_system.back().first + c.user_system.back().second);
    EXPECT_EQ(t[Counter::user_ns], c.user);
    EXPECT_EQ(t[Counter::system_ns], c.system);
  }
}

// The library reads its clock once, somewhere inside a pass that may be
// long; a process's start is only known to lie in an interval.
TEST(ExporterGroups, InstancesAreToldApartAcrossUnevenPasses) {
  struct WindowPass {
    uint64_t begin_ms, end_ms, clock_read_ms;
    uint64_t start_ms;  // of the process at pid 7
    uint64_t user_s;
  };
  const struct {
    const char* what;
    std::vector<WindowPass> passes;
    uint64_t want_s;
  } cases[] = {
      {"first seen in a long pass read late, then in short ones read early: one instance",
       {{10000, 10400, 10400, 5000, 4},
        {11000, 11010, 11000, 5000, 5},
        {12000, 12010, 12000, 5000, 6}},
       6},
      {"the other way round: one instance",
       {{10000, 10010, 10010, 5000, 4},
        {11000, 11500, 11000, 5000, 5},
        {12000, 12500, 12000, 5000, 6}},
       6},
      {"a pid reused a second later, seen in long passes: two instances",
       {{10000, 10400, 10000, 5000, 4}, {11000, 11400, 11400, 10600, 1}},
       5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Accounting a;
    for (const auto& p : c.passes) {
      tavo_task_sample r =
          record_at({7, "w", p.start_ms * 1000000, p.user_s * kSec}, p.clock_read_ms * 1000000);
      a.table.add_pass(std::span(&r, 1), p.begin_ms * 1000000, p.end_ms * 1000000);
    }
    EXPECT_EQ(a.user_ns(), (std::map<std::string, uint64_t>{{"w", c.want_s * kSec}}));
  }
}

TEST(ExporterGroups, ProcessGaugeCountsLiveProcessesOnly) {
  Accounting a;
  a.pass({{1, "a", 0, 1}, {2, "a", 0, 1}, {3, "b", 0, 1}}, 10 * kSec);
  EXPECT_EQ(a.processes(), (std::map<std::string, uint32_t>{{"a", 2}, {"b", 1}}));
  a.pass({{2, "a", 0, 1}}, 11 * kSec);
  EXPECT_EQ(a.processes(), (std::map<std::string, uint32_t>{{"a", 1}, {"b", 0}}));
}

TEST(ExporterGroups, GroupByUserAndPid) {
  GroupTableConfig by_user;
  by_user.by = GroupBy::user;
  Accounting u(by_user);
  u.resolver.users = {{1, "root"}, {2, "www-data"}, {3, "root"}};
  u.pass({{1, "a", 0, kSec}, {2, "b", 0, 2 * kSec}, {3, "c", 0, 3 * kSec}, {4, "d", 0, kSec}},
         10 * kSec);
  EXPECT_EQ(u.user_ns(), (std::map<std::string, uint64_t>{
                             {"root", 4 * kSec}, {"www-data", 2 * kSec}, {"unknown", kSec}}));
  // Attributes are looked up once per instance, not once per pass.
  int calls = u.resolver.calls;
  u.pass({{1, "a", 0, 2 * kSec}}, 11 * kSec);
  EXPECT_EQ(u.resolver.calls, calls);

  GroupTableConfig by_pid;
  by_pid.by = GroupBy::pid;
  Accounting p(by_pid);
  p.pass({{9, "x", 0, kSec}}, 10 * kSec);
  p.pass({{9, "y", 10 * kSec + kSec / 2, kSec}}, 11 * kSec);  // reused pid: same group
  EXPECT_EQ(p.user_ns(), (std::map<std::string, uint64_t>{{"9", 2 * kSec}}));
}

TEST(ExporterGroups, TopGroupsAndOtherAddUp) {
  GroupTableConfig c;
  c.top = 2;
  Accounting a(c);
  a.pass({{1, "big", 0, 9 * kSec},
          {2, "mid", 0, 5 * kSec},
          {3, "small", 0, 1 * kSec},
          {4, "tiny", 0, 1 * kSec}},
         10 * kSec);
  EXPECT_EQ(a.user_ns(), (std::map<std::string, uint64_t>{
                             {"big", 9 * kSec}, {"mid", 5 * kSec}, {"other", 2 * kSec}}));
  EXPECT_EQ(a.processes()["other"], 2u);
  // "tiny" becomes the busiest for long enough to take a place: its series
  // starts from its growth since, what it did before stays in "other".
  uint64_t t = 1;
  for (uint64_t s = 11; s < 200; ++s) {
    t += kSec;
    a.pass({{1, "big", 0, 9 * kSec},
            {2, "mid", 0, 5 * kSec},
            {3, "small", 0, 1 * kSec},
            {4, "tiny", 0, t}},
           s * kSec);
  }
  auto m = a.user_ns();
  ASSERT_EQ(m.count("tiny"), 1u);
  EXPECT_EQ(m.size(), 3u);
  uint64_t sum = 0;
  for (const auto& [k, v] : m) sum += v;
  // "big" or "mid" left the top: its series is no longer published, so the
  // published sum misses exactly that group's own series.
  uint64_t left = m.count("big") != 0 ? 5 * kSec : 9 * kSec;
  EXPECT_EQ(sum + left, 9 * kSec + 5 * kSec + 1 * kSec + t);
}

TEST(ExporterGroups, AGroupNamedOtherFoldsIntoOther) {
  GroupTableConfig c;
  c.top = 5;
  Accounting a(c);
  a.pass({{1, "other", 0, 9 * kSec}, {2, "x", 0, kSec}}, 10 * kSec);
  EXPECT_EQ(a.user_ns(), (std::map<std::string, uint64_t>{{"other", 9 * kSec}, {"x", kSec}}));
  std::set<std::string_view> labels;
  for (const auto& s : a.table.series()) EXPECT_TRUE(labels.insert(s.group).second) << s.group;
}

// pid 0 is the kernel's own time: its own group under every grouping, which
// a process whose name, user or cgroup reads "kernel_task" does not join.
TEST(ExporterGroups, TheKernelsGroupTakesNoProcess) {
  for (GroupBy by : {GroupBy::name, GroupBy::user, GroupBy::cgroup, GroupBy::pid}) {
    SCOPED_TRACE(static_cast<int>(by));
    GroupTableConfig c;
    c.by = by;
    Accounting a(c);
    a.resolver.users = {{0, "root"}, {5, "kernel_task"}};
    a.pass({{0, "kernel_task", 0, 7 * kSec}, {5, "kernel_task", 0, kSec}}, 10 * kSec);
    auto got = a.user_ns();
    EXPECT_EQ(got["kernel_task"], 7 * kSec);
    uint64_t others = 0;
    for (const auto& [group, ns] : got) others += group != "kernel_task" ? ns : 0;
    EXPECT_EQ(others, kSec) << "pid 5's time is not in a series of its own";
    if (by == GroupBy::name || by == GroupBy::user) {
      EXPECT_EQ(got["\\x6bernel_task"], kSec);
    }
  }
  // An escaped name is no way in either: its backslash is doubled.
  Accounting a;
  a.pass({{0, "kernel_task", 0, 7 * kSec}, {5, "\\x6bernel_task", 0, kSec}}, 10 * kSec);
  EXPECT_EQ(a.user_ns(), (std::map<std::string, uint64_t>{{"kernel_task", 7 * kSec},
                                                          {"\\\\x6bernel_task", kSec}}));
}

TEST(ExporterGroups, QuietGroupsAreDroppedAfterTheirTime) {
  GroupTableConfig c;
  c.drop_after_ns = 60 * kSec;
  Accounting a(c);
  a.pass({{1, "gone", 0, kSec}, {2, "idle", 0, kSec}}, 10 * kSec);
  a.pass({{2, "idle", 0, kSec}}, 20 * kSec);
  a.pass({{2, "idle", 0, kSec}}, 69 * kSec);
  EXPECT_EQ(a.user_ns().count("gone"), 1u) << "dropped before its time";
  a.pass({{2, "idle", 0, kSec}}, 70 * kSec);
  EXPECT_EQ(a.user_ns(), (std::map<std::string, uint64_t>{{"idle", kSec}}))
      << "a group without processes is dropped; one with idle processes stays";
  EXPECT_EQ(a.table.group_count(), 1u);

  // A group dropped while one of its processes is only missing from passes:
  // the process is forgotten with it, and starts afresh if it comes back.
  c.drop_after_ns = kSec;
  Accounting b(c);
  b.pass({{1, "a", 0, 2 * kSec}, {2, "b", 0, kSec}}, 10 * kSec);
  b.pass({{2, "b", 0, kSec}}, 12 * kSec);
  EXPECT_EQ(b.user_ns().count("a"), 0u);
  b.pass({{1, "a", 0, 3 * kSec}, {2, "b", 0, kSec}}, 13 * kSec);
  EXPECT_EQ(b.user_ns(), (std::map<std::string, uint64_t>{{"a", 3 * kSec}, {"b", kSec}}));
}

// Random runs: processes start, grow, exit and have their pids reused, with
// a small top. Whatever happens, no published series ever goes down, at most
// top + 1 are published, and the series (each at its latest value, published
// now or not) add up to every instance's final counts.
TEST(ExporterGroups, RandomRunsNeverGoDownAndAddUp) {
  for (uint32_t seed = 1; seed <= 20; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    GroupTableConfig c;
    c.top = 3;
    c.drop_after_ns = 1000 * kSec;
    Accounting a(c);
    const char* names[] = {"a", "b", "c", "d", "e", "f", "g", "h"};
    std::map<int32_t, Proc> live;
    uint64_t finished = 0;  // final user time of instances that exited
    std::map<std::string, uint64_t> latest;
    for (uint64_t s = 10; s < 200; ++s) {
      uint64_t now = s * kSec;
      for (auto it = live.begin(); it != live.end();) {
        if (rng() % 10 == 0) {
          finished += it->second.user_ns;
          it = live.erase(it);
        } else {
          it->second.user_ns += (rng() % 4) * kSec / 4;
          ++it;
        }
      }
      while (live.size() < 12) {
        auto pid = static_cast<int32_t>(1 + rng() % 16);  // a small pid space: reuse
        if (live.count(pid) != 0) continue;
        live[pid] = {pid, names[rng() % 8], now - kSec / 2 + (rng() % 100) * 1000,
                     (rng() % 5) * kSec / 8};
      }
      std::vector<Proc> procs;
      for (const auto& [pid, p] : live) procs.push_back(p);
      a.pass(procs, now);
      auto m = a.user_ns();
      ASSERT_LE(m.size(), c.top + 1);
      for (const auto& [k, v] : m) {
        auto it = latest.find(k);
        if (it != latest.end()) {
          ASSERT_GE(v, it->second) << k << " went down at " << s;
        }
        latest[k] = v;
      }
    }
    uint64_t truth = finished;
    for (const auto& [pid, p] : live) truth += p.user_ns;
    uint64_t published = 0;
    for (const auto& [k, v] : latest) published += v;
    EXPECT_EQ(published, truth);
  }
}

// ---------------------------------------------------------------------------
// Exposition.

// Runs a shell command with `input` on its standard input; its exit status
// and what it printed.
struct RunResult {
  int status = -1;
  std::string output;
};

RunResult run_with_input(const std::string& command, const std::string& input) {
  char path[] = "/tmp/tavo_exposition_XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return {};
  (void)!write(fd, input.data(), input.size());
  close(fd);
  RunResult r;
  std::string cmd = command + " < " + path + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  if (p != nullptr) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.output.append(buf, n);
    r.status = pclose(p);
  }
  unlink(path);
  return r;
}

bool have_promtool() { return access("/usr/bin/promtool", X_OK) == 0; }

// Names that break a naive writer: quotes, backslashes, line breaks, bytes
// that are not UTF-8, a would-be second label, a name of its own "other".
const char* const kHostileNames[] = {
    "quo\"te",   "back\\slash", "new\nline",    "\xff\xfe",
    "a\",x=\"y", "other",       "\xe2\x80\xae", "\\xff",
};

ExporterStatus some_status() {
  ExporterStatus st;
  st.last_pass_seconds = 0.25;
  st.errors = 3;
  st.network_uncounted = 7;
  return st;
}

TEST(ExporterExposition, HostileNamesStayDistinctValidSeries) {
  GroupTableConfig c;
  c.top = 20;
  Accounting a(c);
  std::vector<Proc> procs;
  int32_t pid = 1;
  for (const char* n : kHostileNames)
    procs.push_back({pid++, n, 0, kSec * static_cast<uint64_t>(pid)});
  a.pass(procs, 10 * kSec);
  // "\xff" and a literal "\\xff" must not fold into one label.
  EXPECT_EQ(a.table.series().size(), std::size(kHostileNames));
  for (auto format : {ExpositionFormat::text, ExpositionFormat::openmetrics}) {
    SCOPED_TRACE(format == ExpositionFormat::text ? "text" : "openmetrics");
    std::string out;
    write_exposition(out, a.table.series(), some_status(), format);
    std::set<std::string> cpu_lines;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
      ASSERT_FALSE(line.empty());
      if (line.rfind("tavo_process_cpu_seconds_total{", 0) == 0) {
        EXPECT_TRUE(cpu_lines.insert(line.substr(0, line.rfind(' '))).second) << line;
      }
    }
    EXPECT_EQ(cpu_lines.size(), 2 * std::size(kHostileNames));
    bool om = format == ExpositionFormat::openmetrics;
    EXPECT_EQ(out.size() >= 6 && out.substr(out.size() - 6) == "# EOF\n", om);
    EXPECT_NE(out.find(om ? "# TYPE tavo_process_cpu_seconds counter\n"
                          : "# TYPE tavo_process_cpu_seconds_total counter\n"),
              std::string::npos);
    EXPECT_NE(out.find(om ? "# TYPE tavo_sources info\n" : "# TYPE tavo_sources_info gauge\n"),
              std::string::npos);
    EXPECT_NE(out.find("tavo_scrape_errors_total 3\n"), std::string::npos);
    EXPECT_NE(out.find("tavo_network_uncounted_total 7\n"), std::string::npos);
    if (!have_promtool()) continue;
    // promtool reads the text format only.
    if (!om) {
      RunResult r = run_with_input("/usr/bin/promtool check metrics", out);
      EXPECT_EQ(r.status, 0) << r.output;
    }
  }
}

TEST(ExporterExposition, CountersInBaseUnitsEnergyAndGpuOnlyWhereTheyExist) {
  Accounting a;
  tavo_task_sample r{};
  r.pid = 5;
  std::snprintf(r.name, sizeof r.name, "w");
  r.power.total_user = 1500000001;
  r.power.total_system = 2;
  r.power.task_interrupt_wakeups = 7;
  r.wait_state.total_wait_state_time = 3000000000;
  r.diskio_bytesread = 11;
  r.diskio_byteswritten = 12;
  r.pageins = 13;
  r.network = {5, 0, 21, 22, 23, 24};
  r.gpu_utilisation = 500000000;
  r.age = kSec;
  a.table.add_pass(std::span(&r, 1), 10 * kSec, 10 * kSec);
  std::string out;
  ExporterStatus st;
  st.gpu_seen = a.table.gpu_seen();
  st.version = "1.2.3";
  st.process_source = "procfs";
  write_exposition(out, a.table.series(), st, ExpositionFormat::text);
  const char* want[] = {
      "tavo_process_cpu_seconds_total{groupname=\"w\",mode=\"user\"} 1.500000001\n",
      "tavo_process_cpu_seconds_total{groupname=\"w\",mode=\"system\"} 0.000000002\n",
      "tavo_process_voluntary_context_switches_total{groupname=\"w\"} 7\n",
      "tavo_process_run_queue_wait_seconds_total{groupname=\"w\"} 3.000000000\n",
      "tavo_process_disk_read_bytes_total{groupname=\"w\"} 11\n",
      "tavo_process_disk_written_bytes_total{groupname=\"w\"} 12\n",
      "tavo_process_major_page_faults_total{groupname=\"w\"} 13\n",
      "tavo_process_network_receive_packets_total{groupname=\"w\"} 21\n",
      "tavo_process_network_transmit_packets_total{groupname=\"w\"} 22\n",
      "tavo_process_network_receive_bytes_total{groupname=\"w\"} 23\n",
      "tavo_process_network_transmit_bytes_total{groupname=\"w\"} 24\n",
      "tavo_process_gpu_seconds_total{groupname=\"w\"} 0.500000000\n",
      "tavo_processes{groupname=\"w\"} 1\n",
      "tavo_sources_info{network=\"none\",network_counts=\"busiest_socket\",energy=\"none\"} "
      "1\n",
      "tavo_exporter_build_info{version=\"1.2.3\",process_source=\"procfs\","
      "network_source=\"none\",energy_source=\"none\"} 1\n",
  };
  for (const char* w : want) EXPECT_NE(out.find(w), std::string::npos) << w << "\nin\n" << out;
  EXPECT_EQ(out.find("energy_joules"), std::string::npos);
  // Every family has its HELP and TYPE before its first sample.
  std::istringstream lines(out);
  std::string line;
  std::set<std::string> typed;
  while (std::getline(lines, line)) {
    if (line.rfind("# TYPE ", 0) == 0) typed.insert(line.substr(7, line.find(' ', 7) - 7));
    if (line[0] == '#') continue;
    std::string name = line.substr(0, line.find_first_of("{ "));
    EXPECT_TRUE(typed.count(name) != 0 || typed.count(name.substr(0, name.rfind('_'))) != 0)
        << line;
  }

  r.task_energy = 2500000000;
  r.age = 2 * kSec;
  a.table.add_pass(std::span(&r, 1), 11 * kSec, 11 * kSec);
  st.energy_seen = a.table.energy_seen();
  write_exposition(out, a.table.series(), st, ExpositionFormat::text);
  EXPECT_NE(out.find("tavo_process_energy_joules_total{groupname=\"w\"} 2.500000000\n"),
            std::string::npos);
  // A source named by the library brings the family in before any energy.
  Accounting fresh;
  fresh.pass({{1, "x", 0, kSec}}, 10 * kSec);
  ExporterStatus with_source;
  with_source.energy_source = "rapl";
  write_exposition(out, fresh.table.series(), with_source, ExpositionFormat::text);
  EXPECT_NE(out.find("tavo_process_energy_joules_total{groupname=\"x\"} 0.000000000\n"),
            std::string::npos);
  EXPECT_NE(out.find("energy=\"rapl\""), std::string::npos);
  // No GPU and no GPU time: no GPU family; a GPU brings it in at zero.
  EXPECT_EQ(out.find("gpu"), std::string::npos) << out;
  ExporterStatus with_gpu;
  with_gpu.gpu_present = true;
  write_exposition(out, fresh.table.series(), with_gpu, ExpositionFormat::text);
  EXPECT_NE(out.find("tavo_process_gpu_seconds_total{groupname=\"x\"} 0.000000000\n"),
            std::string::npos);
}

TEST(ExporterExposition, AGpuIsADrmCardOrRenderNode) {
  std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("tavo_drm_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  EXPECT_FALSE(gpu_device_present((dir / "absent").string()));
  EXPECT_FALSE(gpu_device_present(dir.string())) << "an empty DRM class";
  std::ofstream(dir / "version");
  EXPECT_FALSE(gpu_device_present(dir.string())) << "no device in it";
  std::filesystem::create_directory(dir / "renderD128");
  EXPECT_TRUE(gpu_device_present(dir.string()));
  std::filesystem::remove_all(dir);
}

TEST(ExporterExposition, AcceptNegotiation) {
  const struct {
    const char* accept;
    ExpositionFormat want;
  } cases[] = {
      {"", ExpositionFormat::text},
      {"*/*", ExpositionFormat::text},
      {"text/plain;version=0.0.4", ExpositionFormat::text},
      {"application/openmetrics-text", ExpositionFormat::openmetrics},
      {"application/openmetrics-text; version=1.0.0; charset=utf-8", ExpositionFormat::openmetrics},
      // What Prometheus 2.x sends.
      {"application/openmetrics-text;version=1.0.0,application/openmetrics-text;version=0.0.1;"
       "q=0.75,text/plain;version=0.0.4;q=0.5,*/*;q=0.1",
       ExpositionFormat::openmetrics},
      {"text/plain;version=0.0.4;q=0.9,application/openmetrics-text;q=0.5", ExpositionFormat::text},
      {"application/openmetrics-text;version=0.0.1", ExpositionFormat::text},
      {"application/openmetrics-text;version=2.0.0", ExpositionFormat::text},
      {"application/openmetrics-text;q=0", ExpositionFormat::text},
      {"application/openmetrics-text;q=nonsense", ExpositionFormat::text},
      {"APPLICATION/OpenMetrics-Text", ExpositionFormat::openmetrics},
      {";;,,=;q=", ExpositionFormat::text},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.accept);
    EXPECT_EQ(negotiate(c.accept), c.want);
  }
}

// ---------------------------------------------------------------------------
// Options, addresses and the textfile.

TEST(ExporterOptions, ParsedAndRefused) {
  auto parse = [](std::vector<const char*> args, Options& o, std::string& err) {
    args.insert(args.begin(), "tavostat");
    FixedText<512> e;
    ParseResult r = parse_options(static_cast<int>(args.size()), args.data(), o, e);
    err = std::string(e.view());
    return r;
  };
  Options o;
  std::string err;
  ASSERT_EQ(parse({"--listen", "127.0.0.1:9256"}, o, err), ParseResult::run) << err;
  EXPECT_EQ(o.exporter.listen, "127.0.0.1:9256");
  EXPECT_EQ(o.exporter.by, GroupBy::name);
  EXPECT_EQ(o.top, static_cast<int64_t>(kDefaultExporterTop));
  EXPECT_EQ(o.exporter.drop_after_ns, 600 * kSec);

  ASSERT_EQ(parse({"--textfile=/x/t.prom", "--group-by", "cgroup", "--top", "0", "--drop-after=30",
                   "0.5"},
                  o, err),
            ParseResult::run)
      << err;
  EXPECT_EQ(o.exporter.textfile, "/x/t.prom");
  EXPECT_EQ(o.exporter.by, GroupBy::cgroup);
  EXPECT_EQ(o.top, 0);
  EXPECT_EQ(o.exporter.drop_after_ns, 30 * kSec);
  EXPECT_EQ(o.interval_ns, kSec / 2);

  ASSERT_EQ(parse({"--textfile", "/x/t.prom", "60", "1"}, o, err), ParseResult::run) << err;
  EXPECT_EQ(o.count, 1u) << "a one-shot textfile run";
  ASSERT_EQ(parse({"--listen", ":1", "--config", "/x/pe.yml"}, o, err), ParseResult::run) << err;
  EXPECT_EQ(o.exporter.config, "/x/pe.yml");

  const std::vector<const char*> refused[] = {
      {"--listen", "9256"},
      {"--listen="},
      {"--group-by", "host"},
      {"--listen", ":1", "--json"},
      {"--listen", ":1", "-p", "1"},
      {"--listen", ":1", "1", "5"},
      {"--listen", ":1", "--textfile", "/x/t.prom", "1", "5"},
      {"--drop-after", "0"},
      {"--drop-after", "1.5"},
      {"--textfile="},
      {"--listen", "127.0.0.1:99999"},
      {"--listen", "[::1]:70000"},
      {"--listen", ":1", "-C", "x"},
      {"--listen", ":1", "-u", "root"},
      {"--textfile", "/x/t.prom", "-u", "0"},
      {"--config", "/x/pe.yml"},
      {"--listen", ":1", "--config", "/x/pe.yml", "--group-by", "user"},
      {"--listen", ":1", "--config="},
  };
  for (const auto& args : refused) {
    SCOPED_TRACE(args[0]);
    Options bad;
    EXPECT_EQ(parse(args, bad, err), ParseResult::error);
    EXPECT_FALSE(err.empty());
  }
  // Each address fault named for what it is.
  const struct {
    const char* value;
    const char* says;
  } faults[] = {
      {"127.0.0.1:99999", "out of range"},
      {"127.0.0.1:123456", "out of range"},
      {"h:x1", "a number"},
      {"h:", "missing"},
      {"::1:80", "brackets"},
  };
  for (const auto& f : faults) {
    SCOPED_TRACE(f.value);
    Options bad;
    ASSERT_EQ(parse({"--listen", f.value}, bad, err), ParseResult::error);
    EXPECT_NE(err.find(f.says), std::string::npos) << err;
  }
}

TEST(ExporterOptions, HostAndPort) {
  const struct {
    const char* text;
    bool ok;
    const char* host;
    uint16_t port;
  } cases[] = {
      {"127.0.0.1:9256", true, "127.0.0.1", 9256},
      {"[::1]:80", true, "::1", 80},
      {":9256", true, "", 9256},
      {"localhost:0", true, "localhost", 0},
      {"::1:80", false, "", 0},
      {"[::1]", false, "", 0},
      {"h:65536", false, "", 0},
      {"h:", false, "", 0},
      {"h:-1", false, "", 0},
      {"[]:1", false, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string_view host;
    uint16_t port = 0;
    ASSERT_EQ(split_host_port(c.text, &host, &port), c.ok);
    if (c.ok) {
      EXPECT_EQ(host, c.host);
      EXPECT_EQ(port, c.port);
    }
  }
}

// The names in `dir`, hidden ones included, sorted.
std::vector<std::string> entries_of(const char* dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir)) {
    while (dirent* e = readdir(d)) {
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
        names.push_back(e->d_name);
    }
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::string slurp(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

TEST(ExporterTextfile, ReplacedWholeAndNothingLeftBehind) {
  char dir[] = "/tmp/tavo_textfile_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string path = std::string(dir) + "/tavo.prom";
  ASSERT_TRUE(write_textfile(path, "first 1\n"));
  ASSERT_TRUE(write_textfile(path, "second 2\n"));
  EXPECT_EQ(slurp(path), "second 2\n");
  std::string victim = std::string(dir) + "/victim";
  ASSERT_TRUE(write_textfile(victim, "keep\n"));
  // A directory that is gone: an error, and nothing half-written anywhere.
  EXPECT_FALSE(write_textfile(std::string(dir) + "/no/such/dir.prom", "x\n"));
  // A rename that fails (the path is a directory): its temporary goes too.
  std::string taken = std::string(dir) + "/taken.prom";
  ASSERT_EQ(mkdir(taken.c_str(), 0755), 0);
  EXPECT_FALSE(write_textfile(taken, "x\n"));
  EXPECT_EQ(errno, EISDIR);
  // Temporaries are hidden: every entry counts.
  std::vector<std::string> left = entries_of(dir);
  EXPECT_EQ(left, (std::vector<std::string>{"taken.prom", "tavo.prom", "victim"}));
  rmdir(taken.c_str());
  unlink(path.c_str());
  unlink(victim.c_str());
  rmdir(dir);
}

// In a directory others can write, whatever they plant beside the file (a
// directory or a link at any name it used before, or would use by its pid)
// neither stops an update nor is written through; and no two updates use the
// same temporary name.
TEST(ExporterTextfile, PlantedNamesNeitherFreezeNorRedirectUpdates) {
  char dir[] = "/tmp/tavo_textfile_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string path = std::string(dir) + "/tavo.prom";
  std::string victim = std::string(dir) + "/victim";
  ASSERT_TRUE(write_textfile(victim, "keep\n"));
  int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(inotify_add_watch(watch, dir, IN_CREATE), 0);
  auto created = [&] {
    std::vector<std::string> names;
    alignas(inotify_event) char buf[8192];
    ssize_t n;
    while ((n = read(watch, buf, sizeof buf)) > 0) {
      for (char* p = buf; p < buf + n;) {
        auto* e = reinterpret_cast<inotify_event*>(p);
        if (e->len > 0) names.emplace_back(e->name);
        p += sizeof(inotify_event) + e->len;
      }
    }
    return names;
  };
  std::string pid_name = path + ".tmp." + std::to_string(getpid());
  ASSERT_EQ(mkdir(pid_name.c_str(), 0755), 0);
  created();  // the test's own
  std::set<std::string> used;
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    std::string body = "round " + std::to_string(round) + "\n";
    ASSERT_TRUE(write_textfile(path, body)) << std::strerror(errno);
    EXPECT_EQ(slurp(path), body);
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    for (const auto& name : created()) {
      if (name == "tavo.prom") continue;
      EXPECT_TRUE(used.insert(name).second) << "temporary name used twice: " << name;
      EXPECT_NE(name.substr(name.size() >= 5 ? name.size() - 5 : 0), ".prom") << name;
      // Plant the next trap at the name just used, both ways.
      std::string at = std::string(dir) + "/" + name;
      if (round % 2 == 0) {
        EXPECT_EQ(mkdir(at.c_str(), 0755), 0) << at;
      } else {
        EXPECT_EQ(symlink(victim.c_str(), at.c_str()), 0) << at;
      }
    }
    created();  // the traps just planted
  }
  EXPECT_EQ(used.size(), 4u);
  EXPECT_EQ(slurp(victim), "keep\n");
  close(watch);
  std::filesystem::remove_all(dir);
}

TEST(ExporterTextfile, DirectoryCheckedAtStart) {
  char dir[] = "/tmp/tavo_textfile_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  EXPECT_TRUE(textfile_writable(std::string(dir) + "/tavo.prom"));
  EXPECT_FALSE(textfile_writable(std::string(dir) + "/no/such/tavo.prom"));
  EXPECT_EQ(errno, ENOENT);
  EXPECT_FALSE(textfile_writable(dir));  // the path itself a directory
  EXPECT_EQ(errno, EISDIR);
  std::vector<std::string> left = entries_of(dir);
  EXPECT_TRUE(left.empty()) << left.front();
  rmdir(dir);
}

// ---------------------------------------------------------------------------
// The HTTP door: who keeps a connection.

sockaddr_storage v4(const char* text) {
  sockaddr_storage ss{};
  auto* in = reinterpret_cast<sockaddr_in*>(&ss);
  in->sin_family = AF_INET;
  inet_pton(AF_INET, text, &in->sin_addr);
  return ss;
}

sockaddr_storage v6(const char* text) {
  sockaddr_storage ss{};
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
  in6->sin6_family = AF_INET6;
  inet_pton(AF_INET6, text, &in6->sin6_addr);
  return ss;
}

PeerKey key(const sockaddr_storage& ss) {
  return peer_key(reinterpret_cast<const sockaddr*>(&ss),
                  ss.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in));
}

TEST(ExporterDoor, PeersAreAddressesOrSlash64s) {
  const struct {
    sockaddr_storage a, b;
    bool same;
  } cases[] = {
      {v4("10.0.0.1"), v4("10.0.0.1"), true},
      {v4("10.0.0.1"), v4("10.0.0.2"), false},
      {v4("127.0.0.10"), v4("127.0.0.11"), false},
      {v4("10.0.0.1"), v6("::ffff:10.0.0.1"), true},
      {v6("2001:db8:1:2::1"), v6("2001:db8:1:2:ffff::9"), true},
      {v6("2001:db8:1:2::1"), v6("2001:db8:1:3::1"), false},
      {v6("::1"), v4("127.0.0.1"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(key(c.a) == key(c.b), c.same);
}

// A table of 4 with a share of 2; each step is a connection event, and the
// table must then hold exactly the descriptors listed.
struct Door {
  DoorCounts counts;
  ConnectionGate gate{GateLimits{4, 2, 3 * kSec}, counts};
  std::map<int, int> conn;  // descriptor -> its key
  int next_fd = 100;
  // A connection from `peer` at `t`: its descriptor, or -1 when refused.
  int arrive(const char* peer, uint64_t t) {
    int evict = -1;
    if (!gate.arrive(key(v4(peer)), t, &evict)) return -1;
    if (evict >= 0) {
      EXPECT_TRUE(conn.count(evict)) << evict;
      gate.closed(&conn[evict]);
      conn.erase(evict);
    }
    int fd = next_fd++;
    conn[fd] = fd;
    gate.opened(&conn[fd], fd, key(v4(peer)), t);
    return fd;
  }
  std::set<int> open() const {
    std::set<int> s;
    for (const auto& [fd, _] : conn) s.insert(fd);
    return s;
  }
  uint64_t count(TurnedAway why) const { return counts.turned_away[static_cast<size_t>(why)]; }
};

TEST(ExporterDoor, ANewcomerGetsInWhileOnePeerHoldsConnections) {
  Door d;
  int a1 = d.arrive("10.0.0.1", 1 * kSec);
  int a2 = d.arrive("10.0.0.1", 2 * kSec);
  // Over its share, a peer gives up its own oldest waiting connection.
  int a3 = d.arrive("10.0.0.1", 3 * kSec / 2 + kSec);
  EXPECT_EQ(d.open(), (std::set<int>{a2, a3}));
  EXPECT_NE(a1, -1);
  // A full table: the newcomer takes from whoever holds the most.
  int b1 = d.arrive("10.0.0.2", 2 * kSec);
  int c1 = d.arrive("10.0.0.3", 2 * kSec);
  EXPECT_EQ(d.open(), (std::set<int>{a2, a3, b1, c1}));
  int e1 = d.arrive("10.0.0.4", 2 * kSec);
  EXPECT_EQ(d.open(), (std::set<int>{a3, b1, c1, e1}));
  EXPECT_EQ(d.count(TurnedAway::evicted), 2u);
  // Connections being answered are never taken: with all four answering, a
  // newcomer is refused at the door.
  for (int fd : d.open()) d.gate.request_whole(&d.conn[fd], 2 * kSec);
  EXPECT_EQ(d.arrive("10.0.0.5", 2 * kSec), -1);
  EXPECT_EQ(d.count(TurnedAway::full), 1u);
  // Answered and kept, they wait again, the least recently used first.
  d.gate.answered(&d.conn[c1], 2 * kSec);
  d.gate.answered(&d.conn[b1], 2 * kSec + 1);
  int f1 = d.arrive("10.0.0.6", 2 * kSec + 2);
  EXPECT_EQ(d.open(), (std::set<int>{a3, b1, e1, f1}));
  // One answered for longer than a request may take waits as much.
  int g1 = d.arrive("10.0.0.7", 9 * kSec);
  EXPECT_EQ(d.open().size(), 4u);
  EXPECT_NE(g1, -1);
}

TEST(ExporterDoor, RequestsMeetTheirDeadlineKeptConnectionsStay) {
  Door d;
  int slow = d.arrive("10.0.0.1", 10 * kSec);
  int kept = d.arrive("10.0.0.2", 10 * kSec);
  d.gate.request_whole(&d.conn[kept], 10 * kSec);
  d.gate.answered(&d.conn[kept], 10 * kSec);
  EXPECT_EQ(d.gate.next_deadline(), 13 * kSec);
  std::vector<int> expired;
  d.gate.expire(13 * kSec - 1, expired);
  EXPECT_TRUE(expired.empty());
  d.gate.expire(13 * kSec, expired);
  EXPECT_EQ(expired, std::vector<int>{slow});
  EXPECT_EQ(d.count(TurnedAway::deadline), 1u);
  expired.clear();
  d.gate.expire(60 * kSec, expired);  // idle is not late: kept
  EXPECT_TRUE(expired.empty());
  // Its next request has the deadline from its first line.
  d.gate.request_began(&d.conn[kept], 70 * kSec);
  EXPECT_EQ(d.gate.next_deadline(), 73 * kSec);
  d.gate.expire(73 * kSec, expired);
  EXPECT_EQ(expired, std::vector<int>{kept});
  EXPECT_EQ(d.gate.open(), 0u);  // both closing, neither counts
}

TEST(ExporterDoor, NotesAreRareAndQuietSaysNothing) {
  for (bool quiet : {false, true}) {
    SCOPED_TRACE(quiet);
    char* text = nullptr;
    size_t len = 0;
    FILE* out = open_memstream(&text, &len);
    ASSERT_NE(out, nullptr);
    {
      DoorNote note(quiet, 3 * kSec, out, 10 * kSec);
      sockaddr_storage peer = v4("192.0.2.7");
      for (int i = 0; i < 5000; ++i)
        note.turned_away(TurnedAway::evicted, reinterpret_cast<sockaddr*>(&peer), kSec + i);
      note.flush_due(5 * kSec);  // not yet
      note.turned_away(TurnedAway::deadline, reinterpret_cast<sockaddr*>(&peer), 6 * kSec);
      EXPECT_EQ(note.next_due(), quiet ? UINT64_MAX : 11 * kSec);
      note.flush_due(11 * kSec);
    }
    std::fclose(out);
    std::string got(text, len);
    std::free(text);
    if (quiet) {
      EXPECT_EQ(got, "");
    } else {
      EXPECT_EQ(std::count(got.begin(), got.end(), '\n'), 2) << got;
      EXPECT_NE(got.find("192.0.2.7"), std::string::npos) << got;
      EXPECT_NE(got.find("5000 events"), std::string::npos) << got;
      EXPECT_NE(got.find("not whole within 3.0 s"), std::string::npos) << got;
    }
  }
}

// ---------------------------------------------------------------------------
// Groups from the live /proc.

// This process's start on CLOCK_BOOTTIME, from /proc/self/stat.
uint64_t own_start_ns() {
  std::string text = [] {
    std::ifstream f("/proc/self/stat");
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }();
  std::istringstream rest(text.substr(text.rfind(')') + 2));
  std::string field;
  for (int i = 3; i <= 22 && rest >> field; ++i) {
  }
  return std::stoull(field) * 1000000000ull / static_cast<uint64_t>(sysconf(_SC_CLK_TCK));
}

TEST(ExporterGroups, UserAndCgroupFromProcOnlyForTheSameInstance) {
  ProcGroupResolver resolver;
  tavo_task_sample self{};
  self.pid = getpid();
  std::snprintf(self.name, sizeof self.name, "me");
  uint64_t start = own_start_ns();

  std::string want_cgroup;
  {
    std::ifstream f("/proc/self/cgroup");
    std::string line;
    while (std::getline(f, line)) {
      if (line.rfind("0::", 0) == 0) want_cgroup = line.substr(3);
    }
  }
  std::string want_user = geteuid() == 0 ? "root" : std::to_string(geteuid());
  if (geteuid() != 0) {
    if (passwd* pw = getpwuid(geteuid())) want_user = pw->pw_name;
  }
  tavo_task_sample gone = self;
  gone.pid = INT32_MAX;  // above any pid_max
  std::string want_comm;
  std::getline(std::ifstream("/proc/self/comm"), want_comm);
  const struct {
    const char* what;
    const tavo_task_sample* record;
    uint64_t start_ns;
    GroupBy by;
    std::string want;
  } cases[] = {
      {"the user of this process", &self, start, GroupBy::user, want_user},
      {"the cgroup of this process", &self, start, GroupBy::cgroup, want_cgroup},
      {"a pid whose start differs is another process: its user is not ours", &self,
       start + 5 * kSec, GroupBy::user, "unknown"},
      {"the same for the cgroup", &self, start > 5 * kSec ? start - 5 * kSec : start + 5 * kSec,
       GroupBy::cgroup, "unknown"},
      {"a process that is gone", &gone, start, GroupBy::user, "unknown"},
      {"the name is the command name, not the record's executable name", &self, start,
       GroupBy::name, want_comm},
      {"nor another instance's command name", &self, start + 5 * kSec, GroupBy::name, "unknown"},
      {"a gone process has no command name", &gone, start, GroupBy::name, "unknown"},
      {"nor the pid", &gone, start, GroupBy::pid, std::to_string(INT32_MAX)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string out = "stale";
    resolver.group_of(*c.record, c.start_ns, kSlack, c.by, out);
    EXPECT_EQ(out, c.want);
  }
}

// ---------------------------------------------------------------------------
// The extension's families: gauges summed over a group's live processes (they
// go down when one exits), counters that keep what an exited process had, and
// the oldest live start.

struct MemProc {
  int32_t pid;
  const char* name;
  uint64_t start_ns;
  uint64_t rss;  // split over anonymous, file and shared below
  uint64_t threads, fds, minor_faults;
};

struct MemPass {
  std::vector<tavo_task_sample> recs;
  std::vector<tavo_task_extra> extras;
};

MemPass mem_pass(std::vector<MemProc> procs, uint64_t clock_ns) {
  std::sort(procs.begin(), procs.end(),
            [](const MemProc& a, const MemProc& b) { return a.pid < b.pid; });
  MemPass p;
  for (const auto& m : procs) {
    p.recs.push_back(record_at({m.pid, m.name, m.start_ns, kSec}, clock_ns));
    tavo_task_extra e{};
    e.size = sizeof e;
    e.pid = m.pid;
    e.resident_anon = m.rss / 2;
    e.resident_file = m.rss / 4;
    e.resident_shared = m.rss - m.rss / 2 - m.rss / 4;
    e.virtual_size = 4 * m.rss;
    e.threads = m.threads;
    e.open_fds = m.fds;
    e.minor_faults = m.minor_faults;
    e.involuntary_switches = m.minor_faults / 10;
    p.extras.push_back(e);
  }
  return p;
}

struct MemWant {
  uint64_t rss, threads, fds, minor_faults;
  uint64_t oldest_start_ns;
};

TEST(ExporterGroups, GaugesFollowLiveProcessesCountersKeepExits) {
  struct Step {
    const char* what;
    uint64_t clock_s;
    std::vector<MemProc> procs;
    std::map<std::string, MemWant> want;
  };
  const Step steps[] = {
      {"two processes add up; the oldest start is the earlier one",
       10,
       {{100, "web", 5 * kSec, 1000, 2, 10, 50}, {101, "web", 3 * kSec, 4000, 1, 6, 30},
        {200, "db", 1 * kSec, 8000, 9, 40, 7}},
       {{"web", {5000, 3, 16, 80, 3 * kSec}}, {"db", {8000, 9, 40, 7, 1 * kSec}}}},
      {"one exits: the gauges and the start go down to the other's, its faults stay",
       11,
       {{100, "web", 5 * kSec, 1200, 2, 11, 60}, {200, "db", 1 * kSec, 6000, 9, 40, 9}},
       {{"web", {1200, 2, 11, 90, 5 * kSec}}, {"db", {6000, 9, 40, 9, 1 * kSec}}}},
      {"a reused pid is a new process: its faults add, its memory replaces",
       12,
       {{100, "web", 11 * kSec + kSec / 2, 300, 1, 3, 5}, {200, "db", 1 * kSec, 6000, 9, 40, 9}},
       {{"web", {300, 1, 3, 95, 11 * kSec + kSec / 2}}, {"db", {6000, 9, 40, 9, 1 * kSec}}}},
      {"a group without processes keeps its counters, its gauges are 0 and it has no start",
       13,
       {{200, "db", 1 * kSec, 6000, 9, 40, 9}},
       {{"web", {0, 0, 0, 95, kNoStart}}, {"db", {6000, 9, 40, 9, 1 * kSec}}}},
  };
  Accounting a;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    MemPass p = mem_pass(step.procs, step.clock_s * kSec);
    a.table.add_pass(p.recs, step.clock_s * kSec, step.clock_s * kSec, {}, p.extras);
    std::map<std::string, MemWant> got;
    for (const auto& s : a.table.series()) {
      ASSERT_NE(s.gauges, nullptr);
      got[std::string(s.group)] = {(*s.gauges)[Gauge::resident], (*s.gauges)[Gauge::threads],
                                   (*s.gauges)[Gauge::open_fds],
                                   (*s.totals)[Counter::minor_faults], s.oldest_start_ns};
    }
    for (const auto& [group, w] : step.want) {
      SCOPED_TRACE(group);
      ASSERT_EQ(got.count(group), 1u);
      const MemWant& g = got[group];
      EXPECT_EQ(g.rss, w.rss);
      EXPECT_EQ(g.threads, w.threads);
      EXPECT_EQ(g.fds, w.fds);
      EXPECT_EQ(g.minor_faults, w.minor_faults);
      // Starts are known to the tick: within the margin the table allows.
      if (w.oldest_start_ns == kNoStart) {
        EXPECT_EQ(g.oldest_start_ns, kNoStart);
      } else {
        EXPECT_LE(g.oldest_start_ns > w.oldest_start_ns ? g.oldest_start_ns - w.oldest_start_ns
                                                        : w.oldest_start_ns - g.oldest_start_ns,
                  kSlack);
      }
    }
  }
}

// Groups outside the top add their gauges into "other", and its oldest start
// is the oldest of theirs.
TEST(ExporterGroups, OtherSumsTheGaugesOfTheGroupsItHolds) {
  GroupTableConfig c;
  c.top = 1;
  Accounting a(c);
  MemPass p = mem_pass({{1, "busy", 9 * kSec, 100, 1, 1, 1},
                        {2, "idle1", 2 * kSec, 200, 2, 3, 4},
                        {3, "idle2", 4 * kSec, 400, 5, 6, 7}},
                       10 * kSec);
  p.recs[0].power.total_user = 5 * kSec;  // the busiest, with a series of its own
  a.table.add_pass(p.recs, 10 * kSec, 10 * kSec, {}, p.extras);
  std::map<std::string, const SeriesView*> by;
  for (const auto& s : a.table.series()) by[std::string(s.group)] = &s;
  ASSERT_EQ(by.count("busy"), 1u);
  ASSERT_EQ(by.count("other"), 1u);
  EXPECT_EQ((*by["busy"]->gauges)[Gauge::resident], 100u);
  EXPECT_EQ((*by["other"]->gauges)[Gauge::resident], 600u);
  EXPECT_EQ((*by["other"]->gauges)[Gauge::threads], 7u);
  EXPECT_EQ((*by["other"]->totals)[Counter::minor_faults], 11u);
  EXPECT_NEAR(static_cast<double>(by["other"]->oldest_start_ns), 2.0 * kSec, kSlack);
}

// Every family the counter table names is written, with its HELP and TYPE,
// when the set samples its group, and none is when it does not; start times
// are Unix seconds; promtool accepts it all.
TEST(ExporterExposition, ExtensionFamiliesFromTheCounterTable) {
  Accounting a;
  MemPass p = mem_pass({{7, "w", 4 * kSec, 4096, 3, 12, 99}}, 10 * kSec);
  a.table.add_pass(p.recs, 10 * kSec, 10 * kSec, {}, p.extras);
  ExporterStatus st = some_status();
  st.boot_to_unix_ns = 1700000000 * static_cast<int64_t>(kSec);
  std::string without, with;
  write_exposition(without, a.table.series(), st, ExpositionFormat::text);
  st.sampled_groups = TAVO_SAMPLE_ALL | TAVO_SAMPLE_MEMORY;
  write_exposition(with, a.table.series(), st, ExpositionFormat::text);
  // The names the ecosystem expects, and the OpenTelemetry mapping in the README relies on.
  for (const char* name : {"tavo_process_resident_memory_bytes", "tavo_process_virtual_memory_bytes",
                           "tavo_process_threads", "tavo_process_open_fds"})
    EXPECT_NE(std::find_if(kExtraFamilies.begin(), kExtraFamilies.end(),
                           [&](const ExtraFamily& f) { return f.name == name; }),
              kExtraFamilies.end())
        << name;
  for (const ExtraFamily& f : kExtraFamilies) {
    SCOPED_TRACE(std::string(f.name));
    const std::string sample = std::string(f.name) + (f.counter ? "_total" : "");
    EXPECT_EQ(without.find(sample), std::string::npos) << "published without its group";
    if (f.group != TAVO_SAMPLE_MEMORY) {
      EXPECT_EQ(with.find(sample), std::string::npos) << "PSS is never sampled unasked";
      continue;
    }
    EXPECT_NE(with.find("# TYPE " + sample + (f.counter ? " counter\n" : " gauge\n")),
              std::string::npos);
    const size_t help = with.find("# HELP " + sample + " ");
    ASSERT_NE(help, std::string::npos);
    EXPECT_GT(with.find('\n', help) - help, ("# HELP " + sample + " ").size() + 10);
    EXPECT_NE(with.find(sample + "{groupname=\"w\"} "), std::string::npos);
  }
  const char* want[] = {
      "tavo_process_resident_memory_bytes{groupname=\"w\"} 4096\n",
      "tavo_process_virtual_memory_bytes{groupname=\"w\"} 16384\n",
      "tavo_process_threads{groupname=\"w\"} 3\n",
      "tavo_process_open_fds{groupname=\"w\"} 12\n",
      "tavo_process_minor_page_faults_total{groupname=\"w\"} 99\n",
      "tavo_process_involuntary_context_switches_total{groupname=\"w\"} 9\n",
  };
  for (const char* w : want) EXPECT_NE(with.find(w), std::string::npos) << w << "\nin\n" << with;
  const std::string start = "tavo_process_oldest_start_time_seconds{groupname=\"w\"} ";
  const size_t at = with.find(start);
  ASSERT_NE(at, std::string::npos) << with;
  EXPECT_NEAR(std::strtod(with.c_str() + at + start.size(), nullptr), 1700000004.0, 0.05);
  if (have_promtool()) {
    RunResult r = run_with_input("/usr/bin/promtool check metrics", with);
    EXPECT_EQ(r.status, 0) << r.output;
  }
}

}  // namespace
// Processes that ended between two passes bring their final counts: the
// growth since they were last seen lands in their group, or the whole count
// for one never seen, so that a group of short-lived processes adds up.
TEST(ExporterGroups, ExitedProcessesLandTheirFinalCountsInTheirGroup) {
  struct Exit {
    Proc proc;  // its final counters
    uint64_t exit_s;
  };
  struct Case {
    const char* what;
    std::vector<Proc> first;  // at 10 s
    std::vector<Exit> exits;  // given with the pass at 11 s, which lists nobody
    std::map<std::string, uint64_t> want;
  } cases[] = {
      {"one seen at the last pass adds its growth since",
       {{100, "cc", 9 * kSec, 1 * kSec}},
       {{{100, "cc", 9 * kSec, 1 * kSec + kSec / 2}, 11}},
       {{"cc", 1 * kSec + kSec / 2}}},
      {"one never seen adds everything it counted",
       {{7, "sh", 1 * kSec, 2 * kSec}},
       {{{101, "cc", 10 * kSec + kSec / 10, kSec / 4}, 11}},
       {{"sh", 2 * kSec}, {"cc", kSec / 4}}},
      {"a pid reused between the passes: the old instance's growth, the new one whole",
       {{100, "cc", 9 * kSec, 1 * kSec}},
       {{{100, "cc", 9 * kSec, 2 * kSec}, 10},
        {{100, "cc", 10 * kSec + kSec / 2, kSec / 10}, 11}},
       {{"cc", 2 * kSec + kSec / 10}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Accounting a;
    a.pass(c.first, 10 * kSec);
    std::vector<tavo_task_sample> exited;
    for (const Exit& e : c.exits) exited.push_back(record_at(e.proc, e.exit_s * kSec));
    a.table.add_pass({}, 11 * kSec, 11 * kSec, exited);
    EXPECT_EQ(a.user_ns(), c.want);
    // Ended instances are not kept as missing: a later pass adds nothing.
    a.table.add_pass({}, 12 * kSec, 12 * kSec);
    EXPECT_EQ(a.user_ns(), c.want);
  }
}

// Exits bring their traffic (over all their sockets, as live records get
// it from the totals) and their energy share: the group goes on from what
// the live record had, and one never seen adds all of it.
TEST(ExporterGroups, ExitedProcessesLandTheirTrafficAndEnergyInTheirGroup) {
  Accounting a;
  tavo_task_sample seen = record_at({100, "cc", 9 * kSec, 1 * kSec}, 10 * kSec);
  seen.network = network_usage{100, 0, 2, 3, 1'000, 4'000};
  seen.task_energy = 5'000'000'000;
  a.table.add_pass({&seen, 1}, 10 * kSec, 10 * kSec);
  tavo_task_sample ended = record_at({100, "cc", 9 * kSec, 2 * kSec}, 11 * kSec);
  ended.network = network_usage{100, 0, 3, 5, 1'500, 9'000};
  ended.task_energy = 8'000'000'000;
  tavo_task_sample never = record_at({101, "cc", 10 * kSec + kSec / 2, kSec / 4}, 11 * kSec);
  never.network = network_usage{101, 0, 1, 1, 200, 300};
  never.task_energy = 1'000'000'000;
  const tavo_task_sample exits[] = {ended, never};
  a.table.add_pass({}, 11 * kSec, 11 * kSec, exits);
  bool found = false;
  for (const auto& series : a.table.series()) {
    if (series.group != "cc") continue;
    found = true;
    const Counters& c = *series.totals;
    EXPECT_EQ(c[Counter::tx_bytes], 9'300u);
    EXPECT_EQ(c[Counter::rx_bytes], 1'700u);
    EXPECT_EQ(c[Counter::tx_packets], 6u);
    EXPECT_EQ(c[Counter::rx_packets], 4u);
    EXPECT_EQ(c[Counter::energy_nj], 9'000'000'000u);
  }
  EXPECT_TRUE(found);
}

}  // namespace tavo::cli::exporter
