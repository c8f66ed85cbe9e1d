#include "exporter/name_template.h"

#include <time.h>

#include <cstdio>

namespace tavo::cli::exporter {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool is_identifier(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_';
    if (!ok) return false;
  }
  return !(s[0] >= '0' && s[0] <= '9');
}

}  // namespace

std::string_view path_base(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return path;
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

void append_go_time(std::string& out, int64_t seconds, uint32_t nanos) {
  time_t t = static_cast<time_t>(seconds);
  tm local{};
  localtime_r(&t, &local);
  char buf[96];
  size_t n = strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &local);
  out.append(buf, n);
  if (nanos != 0) {
    char frac[16];
    int len = std::snprintf(frac, sizeof frac, ".%09u", nanos);
    while (len > 1 && frac[len - 1] == '0') --len;
    out.append(frac, static_cast<size_t>(len));
  }
  n = strftime(buf, sizeof buf, " %z %Z", &local);
  out.append(buf, n);
}

bool NameTemplate::parse(std::string_view text,
                         int (*capture_index)(const void*, std::string_view), const void* ctx,
                         std::string& error) {
  pieces_.clear();
  needs_ = 0;
  constexpr struct {
    std::string_view name;
    Field field;
    unsigned needs;
  } kFields[] = {{"Comm", Field::comm, 0},
                 {"ExeBase", Field::exe_base, kNeedsArgv},
                 {"ExeFull", Field::exe_full, kNeedsArgv},
                 {"Username", Field::username, kNeedsUser},
                 {"PID", Field::pid, 0},
                 {"StartTime", Field::start_time, 0}};
  while (!text.empty()) {
    size_t open = text.find("{{");
    if (open != 0) {
      std::string_view lit = text.substr(0, open);
      if (lit.find("}}") != std::string_view::npos) {
        error = "\"}}\" without \"{{\" in the name template";
        return false;
      }
      pieces_.push_back({Field::text, std::string(lit)});
      if (open == std::string_view::npos) break;
      text.remove_prefix(open);
    }
    size_t close = text.find("}}");
    if (close == std::string_view::npos) {
      error = "\"{{\" without \"}}\" in the name template";
      return false;
    }
    std::string_view action = text.substr(2, close - 2);
    text.remove_prefix(close + 2);
    // Go's trim markers: "{{- " and " -}}".
    if (action.size() >= 2 && action[0] == '-' && (action[1] == ' ' || action[1] == '\t'))
      action.remove_prefix(1);
    if (action.size() >= 2 && action.back() == '-' &&
        (action[action.size() - 2] == ' ' || action[action.size() - 2] == '\t'))
      action.remove_suffix(1);
    action = trim(action);
    if (action.empty() || action[0] != '.') {
      error = "the name template takes only fields such as {{.Comm}}: '{{";
      error.append(action);
      error += "}}'";
      return false;
    }
    std::string_view field = action.substr(1);
    constexpr std::string_view kMatches = "Matches.";
    if (field.substr(0, kMatches.size()) == kMatches) {
      std::string_view group = field.substr(kMatches.size());
      int index = is_identifier(group) ? capture_index(ctx, group) : -1;
      if (index < 0) {
        error = "{{.Matches.";
        error.append(group);
        error += "}} names no (?P<";
        error.append(group);
        error += ">...) group of this rule's cmdline expressions";
        return false;
      }
      pieces_.push_back({Field::match, {}, static_cast<size_t>(index)});
      needs_ |= kNeedsArgv;
      continue;
    }
    bool found = false;
    for (const auto& f : kFields) {
      if (f.name == field) {
        pieces_.push_back({f.field, {}});
        needs_ |= f.needs;
        found = true;
        break;
      }
    }
    if (!found) {
      error = "unknown field in the name template: '{{";
      error.append(action);
      error += "}}' (known: .Comm .ExeBase .ExeFull .Username .Matches.NAME .PID .StartTime)";
      return false;
    }
  }
  return true;
}

void NameTemplate::expand(const ProcessFacts& facts, const CaptureLookup& captures,
                          std::string& out) const {
  // As process-exporter: the executable is argv[0], the command name when
  // the command line is empty.
  std::string_view exe_full = facts.argv.empty() ? facts.comm : first_argument(facts.argv);
  std::string_view exe_base = facts.argv.empty() ? facts.comm : path_base(exe_full);
  for (const auto& p : pieces_) {
    switch (p.field) {
      case Field::text:
        out += p.text;
        break;
      case Field::comm:
        out += facts.comm;
        break;
      case Field::exe_base:
        out += exe_base;
        break;
      case Field::exe_full:
        out += exe_full;
        break;
      case Field::username:
        out += facts.username;
        break;
      case Field::match:
        out += captures.capture(p.capture);
        break;
      case Field::pid:
        out += std::to_string(facts.pid);
        break;
      case Field::start_time:
        append_go_time(out, facts.start_s, facts.start_ns);
        break;
    }
  }
}

}  // namespace tavo::cli::exporter
