// The parsers of the energy inputs (stat's CPU line, a sysfs energy value, a
// declared power model), each against a plain reference reading of the same
// text. A failed parse must leave its result alone.
#include <charconv>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "host/linux/energy/cpu_times.h"
#include "host/linux/energy/energy_counters.h"
#include "host/linux/energy/power_model.h"
#include "host/linux/proc_parse.h"

namespace {

using namespace tavo::host::linux_backend;

std::optional<uint64_t> u64_of(std::string_view s) {
  if (s.empty() || s.front() < '0' || s.front() > '9') return std::nullopt;
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::vector<std::string_view> blank_split(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    size_t j = i;
    while (j < s.size() && s[j] != ' ' && s[j] != '\t') ++j;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

std::optional<CpuTimes> reference_cpu(std::string_view text, uint64_t hz) {
  const size_t nl = text.find('\n');
  if (!text.starts_with("cpu ") || nl == std::string_view::npos) return std::nullopt;
  const auto tok = blank_split(text.substr(4, nl - 4));
  if (tok.size() < 4) return std::nullopt;
  uint64_t f[10] = {};
  for (size_t i = 0; i < tok.size() && i < 10; ++i) {
    auto v = u64_of(tok[i]);
    if (!v) return std::nullopt;
    f[i] = *v;
  }
  uint64_t ticks = 0;
  for (size_t i = 0; i < 8; ++i) ticks = saturating_add(ticks, f[i]);
  CpuTimes t;
  t.total_ns = ticks_to_ns(ticks, hz);
  t.idle_ns = ticks_to_ns(saturating_add(f[3], f[4]), hz);
  return t;
}

std::optional<uint64_t> reference_uj(std::string_view s) {
  if (s.ends_with('\n')) s.remove_suffix(1);
  return s.size() <= 20 ? u64_of(s) : std::nullopt;
}

std::optional<double> reference_watts(std::string_view s) {
  if (s.empty() || s.size() > 16) return std::nullopt;
  size_t dots = 0, digits = 0;
  for (char c : s) {
    if (c == '.') {
      ++dots;
    } else if (c >= '0' && c <= '9') {
      ++digits;
    } else {
      return std::nullopt;
    }
  }
  if (dots > 1 || digits == 0) return std::nullopt;
  double v = std::strtod(std::string(s).c_str(), nullptr);
  if (v > 100000) return std::nullopt;
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tavo::fuzz::ExactCopy in(data, size);
  const std::string_view text = in.view();

  for (uint64_t hz : {100u, 250u, 1u}) {
    CpuTimes t{7, 7};
    const bool ok = parse_cpu_times(text, hz, &t);
    const auto ref = reference_cpu(text, hz);
    FUZZ_CHECK(ok == ref.has_value());
    if (ok) {
      FUZZ_CHECK(t.total_ns == ref->total_ns && t.idle_ns == ref->idle_ns);
      FUZZ_CHECK(t.idle_ns <= t.total_ns || t.total_ns == UINT64_MAX);
    } else {
      FUZZ_CHECK(t.total_ns == 7 && t.idle_ns == 7);
    }
  }

  uint64_t uj = 7;
  const bool uj_ok = parse_energy_uj(text, &uj);
  const auto uj_ref = reference_uj(text);
  FUZZ_CHECK(uj_ok == uj_ref.has_value());
  FUZZ_CHECK(uj_ok ? uj == *uj_ref : uj == 7);

  PowerModel m{7, 7};
  const bool m_ok = parse_power_model(text, &m);
  const size_t comma = text.find(',');
  std::optional<double> idle, busy;
  if (comma != std::string_view::npos) {
    idle = reference_watts(text.substr(0, comma));
    busy = reference_watts(text.substr(comma + 1));
  }
  FUZZ_CHECK(m_ok == (idle && busy && *idle <= *busy));
  if (m_ok) {
    FUZZ_CHECK(m.idle_watts == *idle && m.busy_watts == *busy);
    FUZZ_CHECK(m.idle_watts <= m.busy_watts);
    const uint64_t nj = model_energy_nj(m, 1'000'000'000, size, size * 2 + 1);
    FUZZ_CHECK(nj >= static_cast<uint64_t>(m.idle_watts * 1e9 * 0.999));
    FUZZ_CHECK(nj <= static_cast<uint64_t>(m.busy_watts * 1e9 * 1.001) + 1);
  } else {
    FUZZ_CHECK(m.idle_watts == 7 && m.busy_watts == 7);
  }
  return 0;
}
