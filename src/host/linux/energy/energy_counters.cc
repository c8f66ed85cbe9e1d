#include "host/linux/energy/energy_counters.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace tavo::host::linux_backend {
namespace {

constexpr size_t kValueBuf = 32;

// A sysfs attribute: a regular file, opened without waiting (a fixture or a
// hostile mount may put a FIFO there). The descriptor or -errno.
int open_attribute(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return -errno;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return -EINVAL;
  }
  return fd;
}

ssize_t read_value(int fd, char* buf, size_t cap) {
  for (;;) {
    ssize_t n = pread(fd, buf, cap, 0);
    if (n >= 0 || errno != EINTR) return n < 0 ? -errno : n;
  }
}

// The first line of a small attribute, without its line end; empty on failure.
std::string read_line(const std::string& path) {
  int fd = open_attribute(path);
  if (fd < 0) return {};
  char buf[128];
  ssize_t n = read_value(fd, buf, sizeof buf);
  ::close(fd);
  if (n <= 0) return {};
  std::string_view v(buf, static_cast<size_t>(n));
  v = v.substr(0, v.find('\n'));
  return std::string(v);
}

// Digits only, for the parts of a zone's directory name.
bool parse_index(std::string_view s, uint32_t* out) {
  if (s.empty() || s.size() > 6) return false;
  uint32_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint32_t>(c - '0');
  }
  *out = v;
  return true;
}

std::vector<std::string> list_dir(const std::string& path) {
  std::vector<std::string> names;
  DIR* d = opendir(path.c_str());
  if (d == nullptr) return names;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') names.emplace_back(e->d_name);
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

bool contains_word(std::string_view label, std::string_view word) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  if (label.size() < word.size()) return false;
  for (size_t i = 0; i + word.size() <= label.size(); ++i) {
    size_t k = 0;
    while (k < word.size() && lower(label[i + k]) == word[k]) ++k;
    if (k == word.size()) return true;
  }
  return false;
}

}  // namespace

uint64_t counter_growth(uint64_t last, uint64_t now, uint64_t range) {
  if (now >= last) return now - last;
  if (range == 0 || last > range) return 0;
  // One wrap moves the counter forward by at most half its range between two
  // readings; a shorter step back is the counter being reset, not 262 kJ.
  const uint64_t wrapped = range - last + now;
  return wrapped <= range / 2 ? wrapped : 0;
}

bool parse_energy_uj(std::string_view text, uint64_t* out) {
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  if (text.empty() || text.size() > 20) return false;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return false;
    v = v * 10 + d;
  }
  *out = v;
  return true;
}

struct EnergyCounters::Zone {
  std::string dir;    // the zone's directory or the sensor's file stem
  std::string label;  // as shown in zones()
  std::string value;  // the counter's file
  std::string range;  // its max_energy_range_uj, or empty
};

EnergyCounters::EnergyCounters(const std::string& sysfs_root) {
  const std::string root = sysfs_root.empty() ? std::string("/sys") : sysfs_root;
  try {
    if (!find_rapl(root) && !find_hwmon(root) && zones_.empty())
      zones_ = "no energy counters found";
  } catch (const std::bad_alloc&) {
    for (int fd : zones_fd_) ::close(fd);
    zones_fd_.clear();
    source_ = "none";
  }
}

EnergyCounters::~EnergyCounters() {
  for (int fd : zones_fd_) ::close(fd);
}

bool EnergyCounters::find_rapl(const std::string& root) {
  const std::string base = root + "/class/powercap/";
  struct Found {
    uint32_t package, sub;
    std::string dir, name;
  };
  std::vector<Found> packages, drams, psys;
  for (const std::string& entry : list_dir(base)) {
    std::string_view e(entry);
    // intel-rapl-mmio:N reports its package a second time.
    constexpr std::string_view kPrefix = "intel-rapl:";
    if (e.substr(0, kPrefix.size()) != kPrefix) continue;
    std::string_view rest = e.substr(kPrefix.size());
    const size_t colon = rest.find(':');
    uint32_t package = 0, sub = 0;
    if (!parse_index(rest.substr(0, colon), &package)) continue;
    const bool top = colon == std::string_view::npos;
    if (!top && !parse_index(rest.substr(colon + 1), &sub)) continue;
    std::string name = read_line(base + entry + "/name");
    Found f{package, top ? 0 : sub + 1, entry, name};  // a package before its subzones
    if (top && name.rfind("package-", 0) == 0) {
      packages.push_back(f);
    } else if (top && name == "psys") {
      psys.push_back(f);
    } else if (name == "dram") {
      drams.push_back(f);  // core and uncore are inside their package
    }
  }
  std::vector<Found> chosen = packages.empty() ? psys : packages;
  if (!packages.empty()) {
    for (const Found& d : drams) {
      const bool in_package =
          d.sub == 0 || std::any_of(packages.begin(), packages.end(),
                                    [&](const Found& p) { return p.package == d.package; });
      if (in_package) chosen.push_back(d);
    }
  }
  if (chosen.empty()) return false;
  std::sort(chosen.begin(), chosen.end(), [](const Found& a, const Found& b) {
    return a.package != b.package ? a.package < b.package : a.sub < b.sub;
  });
  std::vector<Zone> zones;
  for (const Found& f : chosen) {
    zones.push_back(Zone{f.dir, f.dir + " " + f.name, base + f.dir + "/energy_uj",
                         base + f.dir + "/max_energy_range_uj"});
  }
  return open_all(zones, "rapl");
}

bool EnergyCounters::find_hwmon(const std::string& root) {
  const std::string base = root + "/class/hwmon/";
  std::vector<Zone> zones;
  for (const std::string& dev : list_dir(base)) {
    const std::string dir = base + dev + "/";
    const std::string name = read_line(dir + "name");
    std::vector<Zone> all, sockets;
    for (const std::string& file : list_dir(dir)) {
      std::string_view f(file);
      constexpr std::string_view kHead = "energy", kTail = "_input";
      if (f.size() <= kHead.size() + kTail.size() || f.substr(0, kHead.size()) != kHead ||
          f.substr(f.size() - kTail.size()) != kTail)
        continue;
      uint32_t index = 0;
      if (!parse_index(f.substr(kHead.size(), f.size() - kHead.size() - kTail.size()), &index))
        continue;
      const std::string stem = file.substr(0, file.size() - kTail.size());
      const std::string label = read_line(dir + stem + "_label");
      Zone z{dev + "/" + stem, dev + " " + (name.empty() ? "?" : name) + " " + stem, dir + file,
             ""};
      if (!label.empty()) z.label += " (" + label + ")";
      // A socket's sensor already holds its cores'.
      if (contains_word(label, "socket") || contains_word(label, "package")) sockets.push_back(z);
      all.push_back(z);
    }
    const std::vector<Zone>& take = sockets.empty() ? all : sockets;
    zones.insert(zones.end(), take.begin(), take.end());
  }
  if (zones.empty()) return false;
  return open_all(zones, "hwmon");
}

bool EnergyCounters::open_all(std::vector<Zone>& zones, const char* source) {
  std::vector<int> fds;
  std::vector<uint64_t> values, ranges;
  std::string labels;
  auto fail = [&](const Zone& z, int err) {
    for (int fd : fds) ::close(fd);
    zones_ = std::string(source) + " " + z.dir + " unreadable: " + std::strerror(err);
    return false;
  };
  for (const Zone& z : zones) {
    int fd = open_attribute(z.value);
    if (fd < 0) return fail(z, -fd);
    fds.push_back(fd);
    char buf[kValueBuf];
    ssize_t n = read_value(fd, buf, sizeof buf);
    uint64_t v = 0;
    if (n < 0) return fail(z, static_cast<int>(-n));
    if (!parse_energy_uj(std::string_view(buf, static_cast<size_t>(n)), &v)) return fail(z, EINVAL);
    values.push_back(v);
    uint64_t range = 0;
    if (!z.range.empty() && !parse_energy_uj(read_line(z.range), &range)) range = 0;
    ranges.push_back(range);
    if (!labels.empty()) labels += ", ";
    labels += z.label;
  }
  source_ = source;
  zones_ = labels;
  zones_fd_ = std::move(fds);
  last_uj_ = std::move(values);
  range_uj_ = std::move(ranges);
  next_uj_.assign(last_uj_.size(), 0);
  return true;
}

bool EnergyCounters::read(uint64_t* total_nj) {
  if (zones_fd_.empty()) return false;
  uint64_t growth_uj = 0;
  for (size_t i = 0; i < zones_fd_.size(); ++i) {
    char buf[kValueBuf];
    ssize_t n = read_value(zones_fd_[i], buf, sizeof buf);
    if (n < 0 || !parse_energy_uj(std::string_view(buf, static_cast<size_t>(n)), &next_uj_[i]))
      return false;
    growth_uj += counter_growth(last_uj_[i], next_uj_[i], range_uj_[i]);
  }
  last_uj_.swap(next_uj_);
  total_nj_ += growth_uj * 1000;
  *total_nj = total_nj_;
  return true;
}

}  // namespace tavo::host::linux_backend
