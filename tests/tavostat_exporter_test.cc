// tavostat's exporter: group accounting over synthetic passes, the exposition
// and its negotiation, options and the textfile, from tables of cases.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cli/exporter/exposition.h"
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
};

tavo_task_sample record_at(const Proc& p, uint64_t clock_ns) {
  tavo_task_sample r{};
  r.pid = p.pid;
  std::snprintf(r.name, sizeof r.name, "%s", p.name);
  r.power.total_user = p.user_ns;
  r.diskio_bytesread = p.disk_read;
  r.age = clock_ns - p.start_ns;
  return r;
}

// Name and pid from the record; "user" is a table the test fills.
class FakeResolver : public GroupResolver {
 public:
  std::map<int32_t, std::string> users;
  int calls = 0;
  void group_of(const tavo_task_sample& r, uint64_t, uint64_t, GroupBy by,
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

TEST(ExporterExposition, CountersInBaseUnitsAndEnergyOnlyWithASource) {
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

  const std::vector<const char*> refused[] = {
      {"--listen", "9256"},
      {"--listen="},
      {"--group-by", "host"},
      {"--listen", ":1", "--json"},
      {"--listen", ":1", "-p", "1"},
      {"--listen", ":1", "1", "5"},
      {"--drop-after", "0"},
      {"--drop-after", "1.5"},
      {"--textfile="},
  };
  for (const auto& args : refused) {
    SCOPED_TRACE(args[0]);
    Options bad;
    EXPECT_EQ(parse(args, bad, err), ParseResult::error);
    EXPECT_FALSE(err.empty());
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
  // A planted link at the temporary's name is removed, never written through.
  std::string victim = std::string(dir) + "/victim";
  ASSERT_TRUE(write_textfile(victim, "keep\n"));
  std::string tmp = path + ".tmp." + std::to_string(getpid());
  ASSERT_EQ(symlink(victim.c_str(), tmp.c_str()), 0);
  ASSERT_TRUE(write_textfile(path, "third 3\n"));
  EXPECT_EQ(slurp(victim), "keep\n");
  EXPECT_EQ(slurp(path), "third 3\n");
  // A directory that is gone: an error, and nothing half-written anywhere.
  EXPECT_FALSE(write_textfile(std::string(dir) + "/no/such/dir.prom", "x\n"));
  std::vector<std::string> left;
  if (DIR* d = opendir(dir)) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] != '.') left.push_back(e->d_name);
    }
    closedir(d);
  }
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"tavo.prom", "victim"}));
  unlink(path.c_str());
  unlink(victim.c_str());
  rmdir(dir);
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
      {"the name needs no /proc", &gone, start, GroupBy::name, "me"},
      {"nor the pid", &gone, start, GroupBy::pid, std::to_string(INT32_MAX)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string out = "stale";
    resolver.group_of(*c.record, c.start_ns, kSlack, c.by, out);
    EXPECT_EQ(out, c.want);
  }
}

}  // namespace
}  // namespace tavo::cli::exporter
