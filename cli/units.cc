#include "units.h"

#include <cmath>

namespace tavo::cli {

void append_human(TextBuffer& out, double value, double base) {
  if (!std::isfinite(value) || value < 0) {
    out.put('-');
    return;
  }
  static constexpr char kSuffix[] = {'\0', 'K', 'M', 'G', 'T', 'P'};
  size_t unit = 0;
  double v = value;
  while (v >= base && unit + 1 < sizeof kSuffix) {
    v /= base;
    ++unit;
  }
  // Promote when rounding reaches the next unit: 1023.7 is "1.0K", not "1024".
  bool one_decimal = v < 9.95;
  double shown = one_decimal ? std::round(v * 10) / 10 : std::round(v);
  if (shown >= base && unit + 1 < sizeof kSuffix) {
    v = shown / base;
    ++unit;
    one_decimal = true;
    shown = std::round(v * 10) / 10;
  }
  if (value == 0) {
    out.put('0');
  } else if (one_decimal) {
    out.printf("%.1f", shown);
  } else {
    out.printf("%.0f", shown);
  }
  if (kSuffix[unit] != '\0') out.put(kSuffix[unit]);
}

void append_percent(TextBuffer& out, double value) {
  if (!std::isfinite(value) || value < 0) {
    out.put('-');
    return;
  }
  out.printf("%.1f", value);
}

void append_watts(TextBuffer& out, double value) {
  if (!std::isfinite(value) || value < 0) {
    out.put('-');
    return;
  }
  if (value < 9.995) {
    out.printf("%.2f", value);
  } else if (value < 999.95) {
    out.printf("%.1f", value);
  } else {
    append_human(out, value, 1000.0);
  }
}

void append_age(TextBuffer& out, uint64_t ns) {
  uint64_t cs = ns / 10000000;  // the 10 ms resolution of start times
  if (cs < 6000) {
    out.printf("%llu.%02llus", static_cast<unsigned long long>(cs / 100),
               static_cast<unsigned long long>(cs % 100));
    return;
  }
  uint64_t s = ns / 1000000000;
  if (s < 3600) {
    out.printf("%llum%02llus", static_cast<unsigned long long>(s / 60),
               static_cast<unsigned long long>(s % 60));
  } else if (s < 86400) {
    out.printf("%lluh%02llum", static_cast<unsigned long long>(s / 3600),
               static_cast<unsigned long long>(s / 60 % 60));
  } else if (s < 10000 * 86400ull) {
    out.printf("%llud%02lluh", static_cast<unsigned long long>(s / 86400),
               static_cast<unsigned long long>(s / 3600 % 24));
  } else {
    out.put('-');  // decades: a clock reading older than the start wrapped
  }
}

}  // namespace tavo::cli
