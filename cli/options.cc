#include "options.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "escape.h"
#include "tavosample.h"

namespace tavo::cli {
namespace {

struct group_name {
  std::string_view name;
  uint64_t flag;
};

constexpr group_name kGroups[] = {
    {"name", TAVO_SAMPLE_NAME}, {"cpu", TAVO_SAMPLE_CPU}, {"disk", TAVO_SAMPLE_DISK},
    {"wait", TAVO_SAMPLE_WAIT}, {"net", TAVO_SAMPLE_NETWORK}, {"gpu", TAVO_SAMPLE_GPU},
    {"age", TAVO_SAMPLE_AGE},
};

struct key_name {
  std::string_view name;
  sort_key key;
  uint64_t group;
};

constexpr key_name kKeys[] = {
    {"cpu", sort_key::cpu, TAVO_SAMPLE_CPU},
    {"wait", sort_key::wait, TAVO_SAMPLE_WAIT},
    {"read", sort_key::read, TAVO_SAMPLE_DISK},
    {"write", sort_key::write, TAVO_SAMPLE_DISK},
    {"rx", sort_key::rx, TAVO_SAMPLE_NETWORK},
    {"tx", sort_key::tx, TAVO_SAMPLE_NETWORK},
    {"pageins", sort_key::pageins, TAVO_SAMPLE_DISK},
    {"wakeups", sort_key::wakeups, TAVO_SAMPLE_CPU},
    {"pid", sort_key::pid, 0},
    {"name", sort_key::name, TAVO_SAMPLE_NAME},
};

constexpr uint64_t kAllGroups = TAVO_SAMPLE_NAME | TAVO_SAMPLE_CPU | TAVO_SAMPLE_DISK |
                                TAVO_SAMPLE_WAIT | TAVO_SAMPLE_NETWORK | TAVO_SAMPLE_GPU |
                                TAVO_SAMPLE_AGE;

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

constexpr double kMinInterval = 0.01;    // the resolution of process start times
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

enum class opt_id { none, sort, top, groups, pid, json, csv, power_model, help, version };

struct option_def {
  char short_name;
  std::string_view long_name;
  opt_id id;
  bool takes_value;
};

constexpr option_def kOptions[] = {
    {'s', "sort", opt_id::sort, true},      {'n', "top", opt_id::top, true},
    {'g', "groups", opt_id::groups, true},  {'p', "pid", opt_id::pid, true},
    {'\0', "json", opt_id::json, false},    {'\0', "csv", opt_id::csv, false},
    {'\0', "power-model", opt_id::power_model, true},
    {'h', "help", opt_id::help, false},     {'\0', "version", opt_id::version, false},
};

}  // namespace

std::string_view group_name(uint64_t flag) {
  for (const auto& entry : kGroups) {
    if (entry.flag == flag) return entry.name;
  }
  return "?";
}

std::string_view sort_key_name(sort_key key) {
  for (const auto& entry : kKeys) {
    if (entry.key == key) return entry.name;
  }
  return "?";
}

uint64_t sort_key_group(sort_key key) {
  for (const auto& entry : kKeys) {
    if (entry.key == key) return entry.group;
  }
  return 0;
}

uint64_t sample_flags(const options& opt) { return opt.groups | TAVO_SAMPLE_AGE; }

parse_result parse_options(int argc, const char* const* argv, options& out, text_buffer& error) {
  options opt;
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
    return parse_result::error;
  };

  auto apply = [&](const option_def& def, std::string_view value) -> bool {
    uint64_t n = 0;
    switch (def.id) {
      case opt_id::sort: {
        for (const auto& entry : kKeys) {
          if (value == entry.name) {
            opt.sort = entry.key;
            sort_given = true;
            return true;
          }
        }
        fail("unknown sort column (cpu, wait, read, write, rx, tx, pageins, wakeups, pid, name)",
             value);
        return false;
      }
      case opt_id::top:
        if (!parse_uint(value, INT32_MAX, &n)) {
          fail("-n takes a count of rows (0 for all)", value);
          return false;
        }
        opt.top = static_cast<int64_t>(n);
        return true;
      case opt_id::groups:
        if (!parse_groups(value, &opt.groups)) {
          fail("unknown group list (name, cpu, disk, wait, net, gpu, age, comma-separated)", value);
          return false;
        }
        return true;
      case opt_id::pid:
        if (!parse_uint(value, INT32_MAX, &n)) {
          fail("-p takes a process id", value);
          return false;
        }
        opt.pid = static_cast<int32_t>(n);
        return true;
      case opt_id::power_model:
        if (!valid_power_model(value)) {
          fail("--power-model takes IDLE,BUSY watts (0 <= IDLE <= BUSY)", value);
          return false;
        }
        opt.power_model = value.data();
        return true;
      case opt_id::json: json = true; return true;
      case opt_id::csv: csv = true; return true;
      case opt_id::help: help = true; return true;
      case opt_id::version: version = true; return true;
      case opt_id::none: break;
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
      const option_def* def = nullptr;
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
      if (!apply(*def, value)) return parse_result::error;
      continue;
    }
    if (!only_positional && arg.size() > 1 && arg[0] == '-') {
      // Short options; a value follows attached (-n5) or as the next word.
      for (size_t k = 1; k < arg.size(); ++k) {
        const option_def* def = nullptr;
        for (const auto& s : kOptions) {
          if (s.short_name != '\0' && s.short_name == arg[k]) def = &s;
        }
        if (def == nullptr) return fail("unknown option", arg.substr(k, 1));
        if (!def->takes_value) {
          if (!apply(*def, {})) return parse_result::error;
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
        if (!apply(*def, value)) return parse_result::error;
        break;
      }
      continue;
    }
    if (positional == 0) {
      if (!parse_seconds(arg, &opt.interval_ns))
        return fail("interval must be a number of seconds from 0.01", arg);
    } else if (positional == 1) {
      if (!parse_uint(arg, UINT64_MAX, &opt.count) || opt.count == 0)
        return fail("count must be a whole number from 1", arg);
    } else {
      return fail("too many arguments", arg);
    }
    ++positional;
  }

  if (help) return parse_result::help;
  if (version) return parse_result::version;
  if (json && csv) return fail("choose one output format", "--json --csv");
  opt.format = json ? output_format::json : csv ? output_format::csv : output_format::table;
  if (sort_given) {
    uint64_t needed = sort_key_group(opt.sort);
    if ((opt.groups & needed) != needed)
      return fail("sort column not among the groups of -g", sort_key_name(opt.sort));
  } else {
    opt.sort = (opt.groups & TAVO_SAMPLE_CPU) != 0 ? sort_key::cpu : sort_key::pid;
  }
  out = opt;
  return parse_result::run;
}

}  // namespace tavo::cli
