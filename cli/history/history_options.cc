#include "history/history_options.h"

#include <time.h>

#include <cstdio>

#include "escape.h"

namespace tavo::cli {
namespace {

constexpr uint64_t kNs = 1000000000ull;

bool digits(std::string_view& s, size_t n, int* out) {
  if (s.size() < n) return false;
  int v = 0;
  for (size_t i = 0; i < n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  s.remove_prefix(n);
  *out = v;
  return true;
}

bool take(std::string_view& s, char c) {
  if (s.empty() || s[0] != c) return false;
  s.remove_prefix(1);
  return true;
}

// HH:MM[:SS[.fff]]; the rest of `s` is left.
bool clock_part(std::string_view& s, int* h, int* m, int* sec, uint64_t* frac_ns) {
  *sec = 0;
  *frac_ns = 0;
  if (!digits(s, 2, h) || !take(s, ':') || !digits(s, 2, m) || *h > 23 || *m > 59) return false;
  if (take(s, ':')) {
    if (!digits(s, 2, sec) || *sec > 60) return false;
    if (take(s, '.') || take(s, ',')) {
      uint64_t scale = kNs / 10;
      size_t n = 0;
      while (!s.empty() && s[0] >= '0' && s[0] <= '9') {
        *frac_ns += static_cast<uint64_t>(s[0] - '0') * scale;
        scale /= 10;
        s.remove_prefix(1);
        ++n;
      }
      if (n == 0) return false;
    }
  }
  return true;
}

uint64_t to_ns(time_t t, uint64_t frac) {
  return t < 0 ? 0 : static_cast<uint64_t>(t) * kNs + frac;
}

}  // namespace

bool parse_keep(std::string_view text, uint64_t* age_ns, uint64_t* bytes) {
  *age_ns = *bytes = 0;
  uint64_t n = 0;
  size_t i = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    if (n > UINT64_MAX / 10 - 9) return false;
    n = n * 10 + static_cast<uint64_t>(text[i] - '0');
  }
  if (i == 0 || n == 0 || i + 1 < text.size()) return false;
  const char unit = i < text.size() ? text[i] : '\0';
  uint64_t scale = 0;
  bool age = true;
  switch (unit) {
    case 's':
      scale = kNs;
      break;
    case 'm':
      scale = 60 * kNs;
      break;
    case 'h':
      scale = 3600 * kNs;
      break;
    case 'd':
      scale = 86400 * kNs;
      break;
    case 'w':
      scale = 7 * 86400 * kNs;
      break;
    case '\0':
      age = false;
      scale = 1;
      break;
    case 'K':
      age = false;
      scale = 1ull << 10;
      break;
    case 'M':
      age = false;
      scale = 1ull << 20;
      break;
    case 'G':
      age = false;
      scale = 1ull << 30;
      break;
    case 'T':
      age = false;
      scale = 1ull << 40;
      break;
    default:
      return false;
  }
  if (n > UINT64_MAX / scale) return false;
  (age ? *age_ns : *bytes) = n * scale;
  return true;
}

bool parse_moment(std::string_view text, uint64_t day_unix_ns, uint64_t* unix_ns) {
  std::string_view s = text;
  int h, m, sec;
  uint64_t frac;
  tm t{};
  if (s.size() >= 5 && s[2] == ':') {
    if (!clock_part(s, &h, &m, &sec, &frac) || !s.empty()) return false;
    const time_t day = static_cast<time_t>(day_unix_ns / kNs);
    if (localtime_r(&day, &t) == nullptr) return false;
    t.tm_hour = h;
    t.tm_min = m;
    t.tm_sec = sec;
    t.tm_isdst = -1;
    const time_t at = mktime(&t);
    if (at == static_cast<time_t>(-1)) return false;
    *unix_ns = to_ns(at, frac);
    return true;
  }
  int y, mo, d;
  if (!digits(s, 4, &y) || !take(s, '-') || !digits(s, 2, &mo) || !take(s, '-') ||
      !digits(s, 2, &d) || mo < 1 || mo > 12 || d < 1 || d > 31) {
    return false;
  }
  h = m = sec = 0;
  frac = 0;
  if (!s.empty()) {
    if (!take(s, 'T') && !take(s, ' ')) return false;
    if (!clock_part(s, &h, &m, &sec, &frac)) return false;
  }
  t.tm_year = y - 1900;
  t.tm_mon = mo - 1;
  t.tm_mday = d;
  t.tm_hour = h;
  t.tm_min = m;
  t.tm_sec = sec;
  if (s.empty()) {
    t.tm_isdst = -1;
    const time_t at = mktime(&t);
    if (at == static_cast<time_t>(-1)) return false;
    *unix_ns = to_ns(at, frac);
    return true;
  }
  int64_t offset_s = 0;
  if (!take(s, 'Z')) {
    const bool minus = s[0] == '-';
    if (!take(s, '+') && !take(s, '-')) return false;
    int oh, om = 0;
    if (!digits(s, 2, &oh)) return false;
    (void)take(s, ':');
    if (!s.empty() && !digits(s, 2, &om)) return false;
    offset_s = (minus ? -1 : 1) * (oh * 3600 + om * 60);
  }
  if (!s.empty()) return false;
  const time_t at = timegm(&t);
  if (at == static_cast<time_t>(-1)) return false;
  *unix_ns = to_ns(at - offset_s, frac);
  return true;
}

bool apply_history_option(std::string_view name, std::string_view value, HistoryOptions& out,
                          TextBuffer& error) {
  auto fail = [&](const char* what) {
    put_option_error(error, what, value);
    return false;
  };
  if (name == "write") {
    if (value.empty()) return fail("-w takes a file");
    out.write_path = value;
  } else if (name == "read") {
    if (value.empty()) return fail("-r takes a file");
    out.read_path = value;
  } else if (name == "begin" || name == "end") {
    uint64_t probe;
    if (!parse_moment(value, 0, &probe)) {
      return fail("-b and -e take an ISO 8601 date-time (2024-03-01T03:12[:SS]) or HH:MM[:SS]");
    }
    (name == "begin" ? out.begin : out.end) = value;
  } else if (name == "keep") {
    if (!parse_keep(value, &out.keep_age_ns, &out.keep_bytes)) {
      return fail("--keep takes an age (7d, 36h, 90m) or a size (500M, 2G)");
    }
  } else if (name == "openmetrics") {
    out.openmetrics = true;
  } else {
    return fail("unknown history option");
  }
  return true;
}

}  // namespace tavo::cli
