// The machine's energy counters in sysfs: powercap RAPL zones, or hwmon
// energy sensors where there is no powercap.
//
// RAPL: every top-level intel-rapl:N zone named package-N, and the dram
// subzone of each. The core and uncore subzones lie inside their package,
// the intel-rapl-mmio zones report the same package again, and psys covers
// the whole platform: psys is read only where there is no package zone.
// hwmon: every energy*_input of a device, or only those whose label names a
// socket or package where a device also reports its cores.
//
// A zone that cannot be opened or read when the counters are found (RAPL's
// energy_uj is root's only since Linux 5.10) makes that kind of source
// unusable as a whole: a machine total without one of its packages would
// be wrong, not just short.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tavo::host::linux_backend {

// A counter's growth between two readings, in µJ. `range` is the counter's
// max_energy_range_uj (0 where unknown). A reading below the last one has
// wrapped once only if that wrap grew the counter by at most half its range;
// any other step back (a shorter one, one outside the range, one without a
// range) is a reset and the interval grows by 0. More than one wrap between
// two readings cannot be told from one.
uint64_t counter_growth(uint64_t last, uint64_t now, uint64_t range);

// A sysfs energy value: decimal µJ and an optional line end.
bool parse_energy_uj(std::string_view text, uint64_t* out);

class EnergyCounters {
 public:
  // Looks for counters under `sysfs_root` (normally "/sys") once.
  explicit EnergyCounters(const std::string& sysfs_root);
  ~EnergyCounters();
  EnergyCounters(const EnergyCounters&) = delete;
  EnergyCounters& operator=(const EnergyCounters&) = delete;

  // "rapl", "hwmon", or "none" when no counters could be read.
  const char* source() const { return source_; }
  // The zones read ("intel-rapl:0 package-0, intel-rapl:0:2 dram"), or why
  // none are.
  const std::string& zones() const { return zones_; }
  bool available() const { return !zones_fd_.empty(); }

  // nJ since the counters were found, all zones together, counted on across
  // wraps. False, and nothing moves, when a zone cannot be read: the next
  // reading that succeeds covers the whole time since the last one. Not
  // thread-safe.
  bool read(uint64_t* total_nj);

 private:
  struct Zone;
  bool find_rapl(const std::string& root);
  bool find_hwmon(const std::string& root);
  // Opens and reads every zone; false (all closed) when one fails.
  bool open_all(std::vector<Zone>& zones, const char* source);

  const char* source_ = "none";
  std::string zones_;
  std::vector<int> zones_fd_;
  std::vector<uint64_t> range_uj_;
  std::vector<uint64_t> last_uj_;
  std::vector<uint64_t> next_uj_;  // a reading's values until every zone has answered
  uint64_t total_nj_ = 0;
};

}  // namespace tavo::host::linux_backend
