#include "exporter/name_rules.h"

#include <re2/re2.h>
#include <yaml-cpp/yaml.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

namespace tavo::cli::exporter {

struct NameRules::Rule {
  std::vector<std::string> comms;
  // exe selectors by base name: an empty path matches any argv[0] with
  // that base, else argv[0] must be the path (later entries win, as a map
  // keyed by base name does in process-exporter).
  std::map<std::string, std::string, std::less<>> exes;
  bool has_exe = false;
  std::vector<std::unique_ptr<RE2>> cmdlines;
  // Per expression, the rule capture index of each of its groups (1..n).
  std::vector<std::vector<int>> group_slots;
  std::vector<std::string> capture_names;
  std::vector<std::string_view> captures;  // this match's, by slot
  std::vector<re2::StringPiece> scratch;
  NameTemplate name;
};

namespace {

class RuleCaptures final : public CaptureLookup {
 public:
  explicit RuleCaptures(const std::vector<std::string_view>& v) : v_(v) {}
  std::string_view capture(size_t index) const override {
    return index < v_.size() ? v_[index] : std::string_view();
  }

 private:
  const std::vector<std::string_view>& v_;
};

struct LoadError {
  int line;  // 1-based, 0 when unknown
  std::string what;
};

int line_of(const YAML::Node& n) {
  YAML::Mark m = n.Mark();
  return m.line >= 0 ? m.line + 1 : 0;
}

[[noreturn]] void fail_at(const YAML::Node& n, std::string what) {
  throw LoadError{line_of(n), std::move(what)};
}

std::vector<std::string> string_list(const YAML::Node& n, std::string_view key) {
  if (!n.IsSequence()) fail_at(n, std::string(key) + " takes a list of strings");
  std::vector<std::string> out;
  for (const auto& item : n) {
    if (!item.IsScalar()) fail_at(item, std::string(key) + " takes a list of strings");
    out.push_back(item.Scalar());
  }
  return out;
}

int find_capture(const void* ctx, std::string_view name) {
  const auto& names = *static_cast<const std::vector<std::string>*>(ctx);
  for (size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) return static_cast<int>(i);
  }
  return -1;
}

std::unique_ptr<NameRules::Rule> parse_rule(const YAML::Node& item, unsigned* needs);

}  // namespace

NameRules::NameRules() = default;
NameRules::~NameRules() = default;
NameRules::NameRules(NameRules&&) noexcept = default;
NameRules& NameRules::operator=(NameRules&&) noexcept = default;

size_t NameRules::size() const { return rules_.size(); }

NameRules NameRules::packaged_default() {
  NameRules r;
  std::string error;
  r.load_text("process_names:\n  - name: \"{{.Comm}}\"\n    cmdline:\n    - '.+'\n", "default",
              error);
  return r;
}

bool NameRules::load_file(const std::string& path, std::string& error) {
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) {
    error = path + ": is a directory";
    return false;
  }
  std::ifstream f(path, std::ios::binary);
  if (!f) {
    error = path + ": cannot be read";
    return false;
  }
  std::stringstream ss;
  ss << f.rdbuf();
  if (f.bad()) {
    error = path + ": cannot be read";
    return false;
  }
  return load_text(ss.str(), path, error);
}

namespace {

std::unique_ptr<NameRules::Rule> parse_rule(const YAML::Node& item, unsigned* needs) {
  if (!item.IsMap()) fail_at(item, "each entry of process_names is a map (name, comm, exe, cmdline)");
  auto rule = std::make_unique<NameRules::Rule>();
  std::string name_text = "{{.ExeBase}}";
  YAML::Node name_node;
  bool any_selector = false;
  for (const auto& kv : item) {
    if (!kv.first.IsScalar()) fail_at(kv.first, "a key of a process_names entry is a word");
    const std::string& key = kv.first.Scalar();
    const YAML::Node& v = kv.second;
    if (key == "name") {
      if (!v.IsScalar()) fail_at(v, "name takes a string");
      name_text = v.Scalar();
      name_node = v;
    } else if (key == "comm") {
      // An empty list selects nothing and is no selector, as in process-exporter.
      rule->comms = string_list(v, key);
      any_selector = any_selector || !rule->comms.empty();
    } else if (key == "exe") {
      for (auto& e : string_list(v, key)) {
        std::string base(path_base(e));
        rule->exes[base] = base == e ? std::string() : e;
      }
      rule->has_exe = !rule->exes.empty();
      if (rule->has_exe) *needs |= NameTemplate::kNeedsArgv;
      any_selector = any_selector || rule->has_exe;
    } else if (key == "cmdline") {
      std::vector<std::string> exprs = string_list(v, key);
      size_t k = 0;
      for (const auto& e : v) {
        RE2::Options o;
        o.set_log_errors(false);
        auto re = std::make_unique<RE2>(exprs[k++], o);
        if (!re->ok()) fail_at(e, "bad cmdline expression '" + e.Scalar() + "': " + re->error());
        std::vector<int> slots(static_cast<size_t>(re->NumberOfCapturingGroups()) + 1, -1);
        for (const auto& [index, group] : re->CapturingGroupNames()) {
          int slot = find_capture(&rule->capture_names, group);
          if (slot < 0) {
            slot = static_cast<int>(rule->capture_names.size());
            rule->capture_names.push_back(group);
          }
          slots[static_cast<size_t>(index)] = slot;
        }
        rule->group_slots.push_back(std::move(slots));
        rule->cmdlines.push_back(std::move(re));
      }
      if (!rule->cmdlines.empty()) *needs |= NameTemplate::kNeedsArgv;
      any_selector = any_selector || !rule->cmdlines.empty();
    } else {
      fail_at(kv.first, "unknown key '" + key + "' (known: name, comm, exe, cmdline)");
    }
  }
  if (!any_selector) fail_at(item, "a process_names entry needs comm, exe or cmdline");
  std::string why;
  if (!rule->name.parse(name_text, find_capture, &rule->capture_names, why))
    fail_at(name_node ? name_node : item, why);
  *needs |= rule->name.needs();
  rule->captures.resize(rule->capture_names.size());
  return rule;
}

}  // namespace

bool NameRules::load_text(std::string_view yaml, std::string_view origin, std::string& error) {
  std::vector<std::unique_ptr<Rule>> rules;
  unsigned needs = 0;
  try {
    YAML::Node root = YAML::Load(std::string(yaml));
    if (!root.IsMap()) throw LoadError{line_of(root), "the file holds no process_names map"};
    YAML::Node list = root["process_names"];
    if (!list) throw LoadError{0, "the file holds no process_names"};
    if (!list.IsSequence() || list.size() == 0)
      fail_at(list, "process_names takes a non-empty list of rules");
    for (const auto& item : list) rules.push_back(parse_rule(item, &needs));
  } catch (const LoadError& e) {
    error = std::string(origin) + ":" + (e.line > 0 ? std::to_string(e.line) + ":" : "") + " " +
            e.what;
    return false;
  } catch (const YAML::Exception& e) {
    error = std::string(origin) + ":" + (e.mark.line >= 0 ? std::to_string(e.mark.line + 1) + ":" : "") +
            " " + e.msg;
    return false;
  }
  rules_ = std::move(rules);
  needs_ = needs;
  return true;
}

bool NameRules::name_of(const ProcessFacts& facts, std::string& out) {
  std::string_view argv0 = first_argument(facts.argv);
  bool joined = false;
  for (auto& rule : rules_) {
    Rule& r = *rule;
    if (!r.comms.empty()) {
      bool hit = false;
      for (const auto& c : r.comms) hit = hit || c == facts.comm;
      if (!hit) continue;
    }
    if (r.has_exe) {
      if (facts.argv.empty()) continue;
      auto it = r.exes.find(path_base(argv0));
      if (it == r.exes.end() || (!it->second.empty() && it->second != argv0)) continue;
    }
    if (!r.cmdlines.empty()) {
      if (!joined) {
        joined_.assign(facts.argv);
        for (char& c : joined_) {
          if (c == '\0') c = ' ';
        }
        joined = true;
      }
      bool all = true;
      for (size_t k = 0; k < r.cmdlines.size() && all; ++k) {
        const RE2& re = *r.cmdlines[k];
        const auto& slots = r.group_slots[k];
        r.scratch.assign(slots.size(), re2::StringPiece());
        all = re.Match(joined_, 0, joined_.size(), RE2::UNANCHORED, r.scratch.data(),
                       static_cast<int>(r.scratch.size()));
        for (size_t g = 1; all && g < slots.size(); ++g) {
          if (slots[g] >= 0)
            r.captures[static_cast<size_t>(slots[g])] =
                std::string_view(r.scratch[g].data(), r.scratch[g].size());
        }
      }
      if (!all) continue;
    }
    r.name.expand(facts, RuleCaptures(r.captures), out);
    return true;
  }
  return false;
}

}  // namespace tavo::cli::exporter
