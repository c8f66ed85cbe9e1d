#include "task_stat.h"

#include <cstring>

namespace tavo::cli {
namespace {

// Skips spaces, then reads decimal digits; false when there are none.
bool next_number(std::string_view& s, uint64_t* value) {
  size_t i = 0;
  while (i < s.size() && s[i] == ' ') ++i;
  if (i == s.size() || s[i] < '0' || s[i] > '9') return false;
  uint64_t v = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    uint64_t digit = static_cast<uint64_t>(s[i] - '0');
    if (v > (UINT64_MAX - digit) / 10) return false;
    v = v * 10 + digit;
  }
  if (i < s.size() && s[i] != ' ' && s[i] != '\n') return false;
  *value = v;
  s.remove_prefix(i);
  return true;
}

bool skip_field(std::string_view& s) {
  size_t i = 0;
  while (i < s.size() && s[i] == ' ') ++i;
  size_t start = i;
  while (i < s.size() && s[i] != ' ' && s[i] != '\n') ++i;
  if (i == start) return false;
  s.remove_prefix(i);
  return true;
}

}  // namespace

bool parse_task_stat(std::string_view text, TaskStat* out) {
  size_t open = text.find('(');
  size_t close = text.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open)
    return false;
  TaskStat t;
  std::string_view name = text.substr(open + 1, close - open - 1);
  size_t n = name.size() < sizeof t.name - 1 ? name.size() : sizeof t.name - 1;
  std::memcpy(t.name, name.data(), n);
  t.name[n] = '\0';
  // Fields after the name, from 3 (state) on.
  std::string_view rest = text.substr(close + 1);
  for (int field = 3; field <= 22; ++field) {
    uint64_t* into = field == 12   ? &t.major_faults
                     : field == 14 ? &t.utime_ticks
                     : field == 15 ? &t.stime_ticks
                     : field == 22 ? &t.start_ticks
                                   : nullptr;
    if (into == nullptr ? !skip_field(rest) : !next_number(rest, into)) return false;
  }
  *out = t;
  return true;
}

bool parse_schedstat_wait(std::string_view text, uint64_t* wait_ns) {
  uint64_t run = 0;
  return next_number(text, &run) && next_number(text, wait_ns);
}

bool find_counter(std::string_view text, std::string_view key, uint64_t* value) {
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    std::string_view line =
        text.substr(at, end == std::string_view::npos ? text.size() - at : end - at);
    if (line.size() > key.size() && line.substr(0, key.size()) == key &&
        (line[key.size()] == ':' || line[key.size()] == ' ')) {
      std::string_view rest = line.substr(key.size() + 1);
      while (!rest.empty() && (rest[0] == ' ' || rest[0] == '\t')) rest.remove_prefix(1);
      return next_number(rest, value);
    }
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  return false;
}

}  // namespace tavo::cli
