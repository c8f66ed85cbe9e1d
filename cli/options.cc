#include "options.h"

#include <pwd.h>
#include <regex.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "escape.h"
#include "tavosample.h"

namespace tavo::cli {
namespace {

struct GroupEntry {
  std::string_view name;
  uint64_t flag;
};

constexpr GroupEntry kGroups[] = {
    {"name", TAVO_SAMPLE_NAME}, {"cpu", TAVO_SAMPLE_CPU},     {"disk", TAVO_SAMPLE_DISK},
    {"wait", TAVO_SAMPLE_WAIT}, {"net", TAVO_SAMPLE_NETWORK}, {"gpu", TAVO_SAMPLE_GPU},
    {"age", TAVO_SAMPLE_AGE},   {"user", kGroupUser},        {"exe", kGroupExe},
    {"memory", TAVO_SAMPLE_MEMORY}, {"pss", TAVO_SAMPLE_PSS},
};

constexpr uint64_t kAllGroups = TAVO_SAMPLE_NAME | TAVO_SAMPLE_CPU | TAVO_SAMPLE_DISK |
                                TAVO_SAMPLE_WAIT | TAVO_SAMPLE_NETWORK | TAVO_SAMPLE_GPU |
                                TAVO_SAMPLE_AGE | kGroupUser | TAVO_SAMPLE_MEMORY;

constexpr double kMinInterval = 0.01;  // the resolution of process start times
constexpr double kMaxInterval = 86400.0 * 365;

// Seconds as "2", "0.5", ".25" or "1.": no exponent, no inf or nan.
bool parse_seconds(std::string_view s, uint64_t* ns) {
  if (s.empty() || s.size() > 32) return false;
  bool digits = false;
  bool dot = false;
  for (char c : s) {
    if (c >= '0' && c <= '9') {
      digits = true;
    } else if (c == '.' && !dot) {
      dot = true;
    } else {
      return false;
    }
  }
  if (!digits) return false;
  char copy[40];
  std::memcpy(copy, s.data(), s.size());
  copy[s.size()] = '\0';
  double v = std::strtod(copy, nullptr);
  if (!std::isfinite(v) || v < kMinInterval || v > kMaxInterval) return false;
  *ns = static_cast<uint64_t>(std::llround(v * 1e9));
  return true;
}

// Plain decimal digits only: no sign, no spaces, no hex.
bool parse_uint(std::string_view s, uint64_t max, uint64_t* value) {
  if (s.empty() || s.size() > 20) return false;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    uint64_t digit = static_cast<uint64_t>(c - '0');
    if (v > (max - digit) / 10) return false;
    v = v * 10 + digit;
  }
  *value = v;
  return true;
}

// Comma-separated pids, at least one; duplicates are dropped.
bool parse_pid_list(std::string_view s, std::vector<int32_t>& pids) {
  pids.clear();
  while (true) {
    size_t comma = s.find(',');
    uint64_t n = 0;
    if (!parse_uint(s.substr(0, comma), INT32_MAX, &n)) return false;
    pids.push_back(static_cast<int32_t>(n));
    if (comma == std::string_view::npos) break;
    s.remove_prefix(comma + 1);
  }
  std::sort(pids.begin(), pids.end());
  pids.erase(std::unique(pids.begin(), pids.end()), pids.end());
  return true;
}

// A user name, or a number for a uid that need not have one.
bool parse_user(std::string_view s, uint32_t* uid) {
  uint64_t n = 0;
  if (parse_uint(s, UINT32_MAX - 1, &n)) {
    *uid = static_cast<uint32_t>(n);
    return true;
  }
  char name[256];
  if (s.empty() || s.size() >= sizeof name || s.find('\0') != std::string_view::npos) return false;
  std::memcpy(name, s.data(), s.size());
  name[s.size()] = '\0';
  passwd pw{};
  passwd* found = nullptr;
  char buf[4096];
  if (getpwnam_r(name, &pw, buf, sizeof buf, &found) != 0 || found == nullptr) return false;
  *uid = found->pw_uid;
  return true;
}

bool valid_regex(std::string_view s) {
  regex_t re;
  if (s.find('\0') != std::string_view::npos) return false;
  // argv strings are NUL-terminated, and the view is the whole argument.
  if (regcomp(&re, s.data(), REG_EXTENDED | REG_NOSUB) != 0) return false;
  regfree(&re);
  return true;
}

// Watts as the library takes them: digits with at most one '.', at most
// 100000.
bool parse_watts(std::string_view s, double* watts) {
  if (s.empty() || s.size() > 16) return false;
  bool digits = false, dot = false;
  for (char c : s) {
    if (c >= '0' && c <= '9') {
      digits = true;
    } else if (c == '.' && !dot) {
      dot = true;
    } else {
      return false;
    }
  }
  char copy[20];
  std::memcpy(copy, s.data(), s.size());
  copy[s.size()] = '\0';
  *watts = std::strtod(copy, nullptr);
  return digits && *watts <= 100000.0;
}

bool valid_power_model(std::string_view s) {
  const size_t comma = s.find(',');
  double idle = 0, busy = 0;
  return comma != std::string_view::npos && parse_watts(s.substr(0, comma), &idle) &&
         parse_watts(s.substr(comma + 1), &busy) && idle <= busy;
}

bool parse_groups(std::string_view s, uint64_t* groups) {
  uint64_t g = 0;
  while (true) {
    size_t comma = s.find(',');
    std::string_view word = s.substr(0, comma);
    bool known = false;
    for (const auto& entry : kGroups) {
      if (word == entry.name) {
        g |= entry.flag;
        known = true;
      }
    }
    if (!known) return false;
    if (comma == std::string_view::npos) break;
    s.remove_prefix(comma + 1);
  }
  *groups = g;
  return true;
}

enum class OptId {
  none,
  sort,
  top,
  groups,
  pid,
  user,
  command,
  cmdline,
  quiet,
  json,
  csv,
  power_model,
  help,
  version,
  exporter,
  history,
  batch,
  only_active,
  summary,
  threads
};

struct OptionDef {
  char short_name;
  std::string_view long_name;
  OptId id;
  bool takes_value;
};

constexpr OptionDef kOptions[] = {
    {'s', "sort", OptId::sort, true},
    {'n', "top", OptId::top, true},
    {'g', "groups", OptId::groups, true},
    {'p', "pid", OptId::pid, true},
    {'u', "user", OptId::user, true},
    {'C', "command", OptId::command, true},
    {'l', "cmdline", OptId::cmdline, false},
    {'q', "quiet", OptId::quiet, false},
    {'\0', "power-model", OptId::power_model, true},
    {'\0', "json", OptId::json, false},
    {'\0', "csv", OptId::csv, false},
    {'h', "help", OptId::help, false},
    {'\0', "version", OptId::version, false},
    {'\0', "listen", OptId::exporter, true},
    {'\0', "textfile", OptId::exporter, true},
    {'\0', "group-by", OptId::exporter, true},
    {'\0', "drop-after", OptId::exporter, true},
    {'w', "write", OptId::history, true},
    {'r', "read", OptId::history, true},
    {'b', "begin", OptId::history, true},
    {'e', "end", OptId::history, true},
    {'\0', "keep", OptId::history, true},
    {'\0', "openmetrics", OptId::history, false},
    {'\0', "config", OptId::exporter, true},
    {'B', "batch", OptId::batch, false},
    {'a', "active", OptId::only_active, false},
    {'\0', "summary", OptId::summary, false},
    {'t', "threads", OptId::threads, false},
};

}  // namespace

bool parse_interval(std::string_view s, uint64_t* ns) { return parse_seconds(s, ns); }

bool parse_user_name(std::string_view s, uint32_t* uid) { return parse_user(s, uid); }

std::string_view group_name(uint64_t flag) {
  for (const auto& entry : kGroups) {
    if (entry.flag == flag) return entry.name;
  }
  return "?";
}

uint64_t sample_flags(const Options& opt) {
  uint64_t flags = (opt.groups & ~kToolGroups) | TAVO_SAMPLE_AGE;
  // The executable's name is the record's; -C matches it too.
  if ((opt.groups & kGroupExe) != 0 || !opt.command_regex.empty()) flags |= TAVO_SAMPLE_NAME;
  return flags;
}

ParseResult parse_options(int argc, const char* const* argv, Options& out, TextBuffer& error) {
  Options opt;
  opt.groups = kAllGroups;
  bool sort_given = false;
  bool json = false;
  bool csv = false;
  bool help = false;
  bool version = false;
  int positional = 0;
  bool only_positional = false;

  auto fail = [&](std::string_view what, std::string_view arg) {
    error.clear();
    error.put(what);
    error.put(": '");
    append_terminal(error, arg);
    error.put('\'');
    return ParseResult::error;
  };

  bool cmdline = false;
  auto apply = [&](const OptionDef& def, std::string_view value) -> bool {
    uint64_t n = 0;
    switch (def.id) {
      case OptId::sort: {
        size_t index = find_sort_column(value);
        if (index == kColumnCount) {
          FixedText<320> what;
          what.put("unknown sort column (");
          what.put(sort_names());
          what.put(")");
          fail(what.view(), value);
          return false;
        }
        opt.sort = index;
        sort_given = true;
        return true;
      }
      case OptId::top:
        if (!parse_uint(value, INT32_MAX, &n)) {
          fail("-n takes a count of rows (0 for all)", value);
          return false;
        }
        opt.top = static_cast<int64_t>(n);
        return true;
      case OptId::groups:
        if (!parse_groups(value, &opt.groups)) {
          fail(
              "unknown group list (name, cpu, disk, wait, net, gpu, age, user, exe, "
              "comma-separated)",
              value);
          return false;
        }
        return true;
      case OptId::pid:
        if (!parse_pid_list(value, opt.pids)) {
          fail("-p takes process ids, comma-separated", value);
          return false;
        }
        return true;
      case OptId::user:
        if (!parse_user(value, &opt.uid)) {
          fail("-u takes a user name or id", value);
          return false;
        }
        opt.user_filter = true;
        return true;
      case OptId::command:
        if (value.empty() || !valid_regex(value)) {
          fail("-C takes an extended regular expression", value);
          return false;
        }
        opt.command_regex = value;
        return true;
      case OptId::cmdline:
        cmdline = true;
        return true;
      case OptId::power_model:
        if (!valid_power_model(value)) {
          fail("--power-model takes IDLE,BUSY watts (0 <= IDLE <= BUSY)", value);
          return false;
        }
        opt.power_model = value.data();
        return true;
      case OptId::quiet:
        opt.quiet = true;
        return true;
      case OptId::json:
        json = true;
        return true;
      case OptId::csv:
        csv = true;
        return true;
      case OptId::help:
        help = true;
        return true;
      case OptId::version:
        version = true;
        return true;
      case OptId::exporter:
        return apply_exporter_option(def.long_name, value, opt.exporter, error);
      case OptId::history:
        return apply_history_option(def.long_name, value, opt.history, error);
      case OptId::batch:
        opt.batch = true;
        return true;
      case OptId::only_active:
        opt.only_active = true;
        return true;
      case OptId::summary:
        opt.summary = true;
        return true;
      case OptId::threads:
        opt.threads = true;
        return true;
      case OptId::none:
        break;
    }
    return false;
  };

  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i] != nullptr ? argv[i] : "";
    if (!only_positional && arg == "--") {
      only_positional = true;
      continue;
    }
    if (!only_positional && arg.size() > 2 && arg.substr(0, 2) == "--") {
      std::string_view body = arg.substr(2);
      size_t eq = body.find('=');
      std::string_view name = body.substr(0, eq);
      const OptionDef* def = nullptr;
      for (const auto& s : kOptions) {
        if (s.long_name == name) def = &s;
      }
      if (def == nullptr) return fail("unknown option", arg);
      std::string_view value;
      if (def->takes_value) {
        if (eq != std::string_view::npos) {
          value = body.substr(eq + 1);
        } else if (i + 1 < argc && argv[i + 1] != nullptr) {
          value = argv[++i];
        } else {
          return fail("option needs a value", arg);
        }
      } else if (eq != std::string_view::npos) {
        return fail("option takes no value", arg);
      }
      if (!apply(*def, value)) return ParseResult::error;
      continue;
    }
    if (!only_positional && arg.size() > 1 && arg[0] == '-') {
      // Short options; a value follows attached (-n5) or as the next word.
      for (size_t k = 1; k < arg.size(); ++k) {
        const OptionDef* def = nullptr;
        for (const auto& s : kOptions) {
          if (s.short_name != '\0' && s.short_name == arg[k]) def = &s;
        }
        if (def == nullptr) return fail("unknown option", arg.substr(k, 1));
        if (!def->takes_value) {
          if (!apply(*def, {})) return ParseResult::error;
          continue;
        }
        std::string_view value;
        if (k + 1 < arg.size()) {
          value = arg.substr(k + 1);
        } else if (i + 1 < argc && argv[i + 1] != nullptr) {
          value = argv[++i];
        } else {
          return fail("option needs a value", arg.substr(k, 1));
        }
        if (!apply(*def, value)) return ParseResult::error;
        break;
      }
      continue;
    }
    if (positional == 0) {
      if (!parse_seconds(arg, &opt.interval_ns))
        return fail("interval must be a number of seconds from 0.01", arg);
      opt.interval_given = true;
    } else if (positional == 1) {
      if (!parse_uint(arg, UINT64_MAX, &opt.count) || opt.count == 0)
        return fail("count must be a whole number from 1", arg);
    } else {
      return fail("too many arguments", arg);
    }
    ++positional;
  }

  if (help) return ParseResult::help;
  if (version) return ParseResult::version;
  if (json && csv) return fail("choose one output format", "--json --csv");
  opt.format = json ? OutputFormat::json : csv ? OutputFormat::csv : OutputFormat::table;
  if (opt.exporter.active()) {
    if (!opt.pids.empty() || json || csv)
      return fail("--listen and --textfile take no -p, --json or --csv", "--listen");
    // A count makes a one-shot textfile run (cron); a server has no end.
    if (opt.count != 0 && !opt.exporter.listen.empty())
      return fail("--listen takes no count: a count goes with --textfile alone", "--listen");
    // The series add up to the whole machine ("other" holds the rest), so a
    // filter has no place there: a query selects by label instead.
    if (opt.user_filter || !opt.command_regex.empty())
      return fail(
          "--listen and --textfile publish every process: -u and -C filter the live report only",
          opt.user_filter ? "-u" : "-C");
    if (opt.top < 0) opt.top = static_cast<int64_t>(kDefaultExporterTop);
    if (opt.only_active || opt.summary || opt.threads)
      return fail("--listen and --textfile take no -a, --summary or -t", opt.threads   ? "-t"
                                                                         : opt.summary ? "--summary"
                                                                                       : "-a");
  }
  if (!opt.exporter.config.empty()) {
    if (!opt.exporter.active()) return fail("--config goes with --listen or --textfile", "--config");
    // The rules name the groups: they are the name grouping.
    if (opt.exporter.by != exporter::GroupBy::name)
      return fail("--config names the groups itself: it takes no --group-by", "--group-by");
  }
  // A CSV file holds one kind of record: averages would be a second.
  if (opt.summary && csv) return fail("--summary writes to the table or JSON", "--csv");
  if (opt.threads) opt.groups |= kGroupThreads;
  if (cmdline) opt.groups |= kGroupCommand;
  // Records carry both names; the terminal shows the executable's on request.
  if (opt.format != OutputFormat::table && (opt.groups & TAVO_SAMPLE_NAME) != 0)
    opt.groups |= kGroupExe;
  const HistoryOptions& h = opt.history;
  if (h.writing() && h.reading()) return fail("choose one of -w and -r", "-w -r");
  if (h.writing() && !opt.pids.empty()) return fail("-w records every process: it takes no -p", "-w");
  if (h.reading() && opt.exporter.active())
    return fail("-r replays to standard output: it takes no --listen or --textfile", "-r");
  if (!h.reading() && (!h.begin.empty() || !h.end.empty() || h.openmetrics))
    return fail("-b, -e and --openmetrics choose what -r replays",
                h.openmetrics ? "--openmetrics" : "-b");
  if (!h.writing() && (h.keep_age_ns != 0 || h.keep_bytes != 0))
    return fail("--keep thins out what -w records", "--keep");
  if (h.openmetrics && (json || csv)) return fail("choose one output format", "--openmetrics");
  if (sort_given) {
    if (!shown(kColumns[opt.sort], opt.groups))
      return fail("sort column not among the groups of -g", kColumns[opt.sort].sort_name);
  } else {
    opt.sort = find_sort_column((opt.groups & TAVO_SAMPLE_CPU) != 0 ? "cpu" : "pid");
  }
  out = opt;
  return ParseResult::run;
}

}  // namespace tavo::cli
