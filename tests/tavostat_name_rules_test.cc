// The exporter's group names from process-exporter's configuration: rules
// and templates over given process facts, the faults of bad files, and the
// children rule in the group table.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "cli/exporter/group_table.h"
#include "cli/exporter/name_rules.h"
#include "tavosample.h"

namespace tavo::cli::exporter {
namespace {

using namespace std::string_literals;

struct Facts {
  const char* comm;
  std::string argv;  // NUL-separated
  const char* user = "root";
  int32_t pid = 4242;
};

ProcessFacts view(const Facts& f) {
  ProcessFacts p;
  p.comm = f.comm;
  p.argv = f.argv;
  p.username = f.user;
  p.pid = f.pid;
  p.start_s = 1700000000;
  p.start_ns = 580000000;
  return p;
}

TEST(NameRules, FirstMatchingRuleNamesTheProcess) {
  setenv("TZ", "UTC", 1);
  tzset();
  NameRules rules;
  std::string error;
  ASSERT_TRUE(rules.load_text(R"(process_names:
  - comm: [bash, "zsh"]
  - name: "exe:{{.ExeBase}}"
    exe:
    - postgres
    - /usr/local/bin/prometheus
  - name: "{{.ExeFull}}:{{.Matches.Cfgfile}}"
    exe: [/usr/local/bin/process-exporter]
    cmdline:
    - -config.path\s+(?P<Cfgfile>\S+)
  - name: "both:{{ .Matches.a }}-{{.Matches.b}}"
    cmdline: ['^java (?P<a>\w+)', '-jar (?P<b>[^ ]+)\.jar']
  - name: "{{.Username}}/{{.PID}}/{{.StartTime}}"
    comm: [timed]
  - name: "{{.Comm}}"
    cmdline: ['.+']
)",
                              "t.yml", error))
      << error;
  const struct {
    const char* what;
    Facts facts;
    std::optional<std::string> want;
  } cases[] = {
      {"comm in the list, default name is argv[0]'s base", {"bash", "-bash\0-l"s}, "-bash"},
      {"exe by base name matches any directory",
       {"postgres", "/usr/lib/postgresql/15/bin/postgres\0-D\0x"s},
       "exe:postgres"},
      {"exe with a path needs that argv[0] exactly", {"prometheus", "/usr/bin/prometheus"},
       "prometheus"},
      {"... and matches it", {"prometheus", "/usr/local/bin/prometheus\0--x"s}, "exe:prometheus"},
      {"captures fill .Matches",
       {"process-exporte", "/usr/local/bin/process-exporter\0-config.path\0/etc/pe.yml"s},
       "/usr/local/bin/process-exporter:/etc/pe.yml"},
      {"every cmdline expression must match, captures of each",
       {"java", "java app\0-jar\0/opt/svc.jar"s},
       "both:app-/opt/svc"},
      {"one expression failing fails the rule", {"java", "java app\0-cp\0x"s}, "java"},
      {"user, pid and start time", {"timed", "timed"s, "daemon", 77},
       "daemon/77/2023-11-14 22:13:20.58 +0000 UTC"},
      {"the catch-all names by the command name, not argv[0]", {"python3", "/usr/bin/python3.11"},
       "python3"},
      {"an empty command line (a kernel thread) matches no '.+'", {"kworker/0:1", ""},
       std::nullopt},
      {"the command name is compared whole", {"bashful", ""}, std::nullopt},
      {"argv[0] with invalid UTF-8 is matched as bytes, not a crash",
       {"weird", "\xff\xfe\0\x80"s},
       "weird"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string out = "kept";
    bool matched = rules.name_of(view(c.facts), out);
    EXPECT_EQ(matched, c.want.has_value());
    EXPECT_EQ(out, c.want ? "kept" + *c.want : "kept");
  }
}

TEST(NameRules, WithoutAFileEveryProcessWithACommandLineIsItsCommandName) {
  NameRules rules = NameRules::packaged_default();
  std::string out;
  EXPECT_TRUE(rules.name_of(view({"python3", "/usr/bin/python3.11\0-m\0x"s}), out));
  EXPECT_EQ(out, "python3");
}

TEST(NameRules, BadFilesSayWhereAndWhy) {
  const struct {
    const char* what;
    const char* yaml;
    const char* want;  // the error holds this
  } cases[] = {
      {"YAML syntax", "process_names:\n  - comm: [bash\n", "t.yml:"},
      {"no process_names", "names: []\n", "t.yml: the file holds no process_names"},
      {"empty list", "process_names: []\n", "t.yml:1: process_names takes a non-empty"},
      {"a scalar for a list", "process_names:\n  - comm: bash\n", "t.yml:2: comm takes a list"},
      {"a misspelt selector", "process_names:\n  - comm: [a]\n    cmdlines: [x]\n",
       "t.yml:3: unknown key 'cmdlines'"},
      {"no selector", "process_names:\n  - name: x\n", "t.yml:2: a process_names entry needs"},
      {"only empty selectors", "process_names:\n  - comm: []\n    exe: []\n",
       "t.yml:2: a process_names entry needs"},
      {"a bad expression", "process_names:\n  - cmdline:\n    - 'a('\n",
       "t.yml:3: bad cmdline expression 'a('"},
      {"an unknown template field", "process_names:\n  - comm: [a]\n    name: '{{.Cmdline}}'\n",
       "t.yml:3: unknown field in the name template: '{{.Cmdline}}'"},
      {"a template function", "process_names:\n  - comm: [a]\n    name: '{{printf \"%s\" .Comm}}'\n",
       "t.yml:3: the name template takes only fields"},
      {"a capture no expression has",
       "process_names:\n  - cmdline: ['(?P<x>a)']\n    name: '{{.Matches.y}}'\n",
       "t.yml:3: {{.Matches.y}} names no (?P<y>...) group"},
      {"an unclosed action", "process_names:\n  - comm: [a]\n    name: 'a{{.Comm'\n",
       "t.yml:3: \"{{\" without \"}}\""},
      {"not a map", "- a\n", "t.yml:1: the file holds no process_names map"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    NameRules rules;
    std::string error;
    EXPECT_FALSE(rules.load_text(c.yaml, "t.yml", error));
    EXPECT_NE(error.find(c.want), std::string::npos) << error;
  }
  NameRules rules;
  std::string error;
  EXPECT_FALSE(rules.load_file("/nonexistent/pe.yml", error));
  EXPECT_EQ(error, "/nonexistent/pe.yml: cannot be read");
  EXPECT_FALSE(rules.load_file("/", error));
  EXPECT_EQ(error, "/: is a directory");
  // Nesting deep enough to exhaust a recursive parser's stack is refused.
  EXPECT_FALSE(rules.load_text("process_names: " + std::string(100000, '['), "deep.yml", error));
  EXPECT_EQ(error.rfind("deep.yml:", 0), 0u) << error;
}

// ---------------------------------------------------------------------------
// The children rule: a process no rule matches goes where its nearest
// ancestor with a group went.

struct Node {
  int32_t pid;
  int32_t parent;
  const char* group;  // null: no rule matches it
};

class TreeResolver : public GroupResolver {
 public:
  std::map<int32_t, Node> nodes;
  GroupFound group_of(const tavo_task_sample& r, uint64_t, uint64_t, GroupBy,
                      std::string& out) override {
    const Node& n = nodes.at(r.pid);
    out = n.group != nullptr ? n.group : "";
    return n.group != nullptr ? GroupFound{} : GroupFound{false, n.parent};
  }
};

TEST(NameRulesChildren, UnmatchedProcessesJoinTheirNearestGroupedAncestor) {
  const struct {
    const char* what;
    std::vector<Node> tree;
    std::map<std::string, uint32_t> want;
  } cases[] = {
      {"a child joins its parent, a grandchild too",
       {{10, 1, "svc"}, {11, 10, nullptr}, {12, 11, nullptr}},
       {{"svc", 3}}},
      {"a child of a process in no group is in none",
       {{1, 0, nullptr}, {20, 1, nullptr}, {21, 20, nullptr}},
       {}},
      {"its own match wins over its parent's", {{10, 1, "svc"}, {11, 10, "db"}, {12, 11, nullptr}},
       {{"svc", 1}, {"db", 2}}},
      {"a parent listed after its child (pid wrap) still takes it",
       {{5, 900, nullptr}, {900, 1, "late"}},
       {{"late", 2}}},
      {"a parent that is not in the pass is no ancestor", {{30, 31999, nullptr}}, {}},
      {"a loop of parents ends", {{40, 41, nullptr}, {41, 40, nullptr}}, {}},
      {"pid 0 is no process's group under rules", {{0, 0, nullptr}, {2, 0, nullptr}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TreeResolver resolver;
    GroupTableConfig config;
    config.kernel_group = false;
    GroupTable table(config, resolver);
    std::vector<tavo_task_sample> recs;
    for (const auto& n : c.tree) {
      resolver.nodes[n.pid] = n;
      tavo_task_sample r{};
      r.pid = n.pid;
      std::snprintf(r.name, sizeof r.name, "p%d", n.pid);
      r.power.total_user = 1000;
      r.age = 1000000000;
      recs.push_back(r);
    }
    std::sort(recs.begin(), recs.end(), [](auto& a, auto& b) { return a.pid < b.pid; });
    // Twice: the second pass finds every instance known.
    for (uint64_t clock : {10000000000ull, 11000000000ull}) {
      for (auto& r : recs) r.age += clock == 10000000000ull ? 0 : 1000000000ull;
      table.add_pass(recs, clock, clock);
      std::map<std::string, uint32_t> got;
      uint64_t user = 0;
      for (const auto& s : table.series()) {
        got[std::string(s.group)] = s.processes;
        user += (*s.totals)[Counter::user_ns];
      }
      EXPECT_EQ(got, c.want);
      uint32_t grouped = 0;
      for (const auto& [g, n] : c.want) grouped += n;
      EXPECT_EQ(user, 1000u * grouped) << "each grouped process's time, once";
    }
  }
}

}  // namespace
}  // namespace tavo::cli::exporter
