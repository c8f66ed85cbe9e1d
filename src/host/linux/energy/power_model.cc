#include "host/linux/energy/power_model.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

namespace tavo::host::linux_backend {
namespace {

constexpr double kMaxWatts = 100000;

// A plain decimal: digits, an optional fraction; no sign, exponent, inf or
// nan, which strtod alone would take.
bool parse_watts(std::string_view s, double* out) {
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
  char copy[17];
  std::memcpy(copy, s.data(), s.size());
  copy[s.size()] = '\0';
  const double v = std::strtod(copy, nullptr);
  if (!digits || v > kMaxWatts) return false;
  *out = v;
  return true;
}

}  // namespace

bool parse_power_model(std::string_view text, PowerModel* out) {
  const size_t comma = text.find(',');
  if (comma == std::string_view::npos) return false;
  PowerModel m;
  if (!parse_watts(text.substr(0, comma), &m.idle_watts) ||
      !parse_watts(text.substr(comma + 1), &m.busy_watts) || m.idle_watts > m.busy_watts)
    return false;
  *out = m;
  return true;
}

uint64_t model_energy_nj(const PowerModel& m, uint64_t wall_ns, uint64_t busy_ns,
                         uint64_t total_ns) {
  double util = total_ns == 0 ? 0 : static_cast<double>(busy_ns) / static_cast<double>(total_ns);
  util = std::fmin(1.0, std::fmax(0.0, util));
  const double watts = m.idle_watts + (m.busy_watts - m.idle_watts) * util;
  const double nj = watts * static_cast<double>(wall_ns);  // W x ns = nJ
  return nj >= 1.8e19 ? UINT64_MAX : static_cast<uint64_t>(nj + 0.5);
}

}  // namespace tavo::host::linux_backend
