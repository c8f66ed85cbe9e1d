#include "exposition.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <utility>

namespace tavo::cli::exporter {
namespace {

constexpr uint64_t kNano = 1000000000ull;

using Family = CounterFamily;

// tavo_process_cpu_seconds and the energy family are written on their own.
constexpr Family kCounterFamilies[] = {
    {"tavo_process_voluntary_context_switches",
     "Voluntary context switches of the group's processes.", Counter::voluntary_switches, false},
    {"tavo_process_run_queue_wait_seconds",
     "Time the group's processes were runnable but waiting for a CPU.", Counter::run_queue_wait_ns,
     true},
    {"tavo_process_disk_read_bytes", "Bytes the group's processes read from storage.",
     Counter::disk_read_bytes, false},
    {"tavo_process_disk_written_bytes", "Bytes the group's processes wrote to storage.",
     Counter::disk_written_bytes, false},
    {"tavo_process_major_page_faults", "Major page faults of the group's processes.",
     Counter::major_faults, false},
    {"tavo_process_network_receive_bytes", "Payload bytes the group's processes received.",
     Counter::rx_bytes, false},
    {"tavo_process_network_transmit_bytes", "Payload bytes the group's processes sent.",
     Counter::tx_bytes, false},
    {"tavo_process_network_receive_packets",
     "Packets (TCP segments, UDP datagrams) the group's processes received.", Counter::rx_packets,
     false},
    {"tavo_process_network_transmit_packets",
     "Packets (TCP segments, UDP datagrams) the group's processes sent.", Counter::tx_packets,
     false},
};

constexpr Family kGpuFamily = {"tavo_process_gpu_seconds",
                               "GPU engine time of the group's processes.", Counter::gpu_ns, true};

constexpr Family kEnergyFamily = {"tavo_process_energy_joules",
                                  "Energy attributed to the group's processes.", Counter::energy_nj,
                                  true};

// The extension's families are named by the counter table; their help here.
constexpr std::pair<std::string_view, std::string_view> kExtraHelp[] = {
    {TAVO_RESIDENT_FAMILY,
     "Resident memory (anonymous, file-backed, shared) of the group's live processes."},
    {"tavo_process_resident_anonymous_memory_bytes",
     "Resident anonymous memory of the group's live processes."},
    {"tavo_process_swap_bytes", "Swapped-out memory of the group's live processes."},
    {"tavo_process_virtual_memory_bytes", "Mapped address space of the group's live processes."},
    {"tavo_process_threads", "Threads of the group's live processes."},
    {"tavo_process_open_fds", "Open file descriptors of the group's live processes."},
    {"tavo_process_minor_page_faults", "Minor page faults of the group's processes."},
    {"tavo_process_involuntary_context_switches",
     "Involuntary context switches (preemptions) of the group's processes."},
    {"tavo_process_proportional_memory_bytes",
     "Proportional set size (shared pages divided among their sharers) of the group's live "
     "processes."},
    {"tavo_process_unique_memory_bytes",
     "Private resident memory of the group's live processes."},
};

std::string_view extra_help(std::string_view family) {
  for (const auto& [name, help] : kExtraHelp)
    if (name == family) return help;
  return "Sum over the group's processes.";
}

void put_value(std::string& out, uint64_t v, bool nano) {
  char buf[48];
  int n = nano ? std::snprintf(buf, sizeof buf, "%llu.%09llu",
                               static_cast<unsigned long long>(v / kNano),
                               static_cast<unsigned long long>(v % kNano))
               : std::snprintf(buf, sizeof buf, "%llu", static_cast<unsigned long long>(v));
  out.append(buf, static_cast<size_t>(n));
}

void put_label_value(std::string& out, std::string_view v) {
  for (char c : v) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
}

enum class Kind { counter, gauge, info };

void put_header(std::string& out, std::string_view name, std::string_view help, Kind k,
                ExpositionFormat format) {
  bool om = format == ExpositionFormat::openmetrics;
  // The text format names a counter family by its samples' name.
  std::string_view suffix = !om && k == Kind::counter ? "_total"
                            : !om && k == Kind::info  ? "_info"
                                                      : "";
  out += "# HELP ";
  out += name;
  out += suffix;
  out += ' ';
  out += help;
  out += "\n# TYPE ";
  out += name;
  out += suffix;
  out += k == Kind::counter ? " counter\n" : k == Kind::gauge || !om ? " gauge\n" : " info\n";
}

void put_sample_start(std::string& out, std::string_view name, std::string_view suffix,
                      std::string_view group) {
  out += name;
  out += suffix;
  out += "{groupname=\"";
  put_label_value(out, group);
  out += '"';
}

void put_counter_family(std::string& out, const Family& f, std::span<const SeriesView> series,
                        ExpositionFormat format) {
  put_header(out, f.name, f.help, Kind::counter, format);
  for (const auto& s : series) {
    put_sample_start(out, f.name, "_total", s.group);
    out += "} ";
    put_value(out, (*s.totals)[f.field], f.nano);
    out += '\n';
  }
}

void put_extra_families(std::string& out, std::span<const SeriesView> series,
                        const ExporterStatus& status, ExpositionFormat format) {
  for (const ExtraFamily& f : kExtraFamilies) {
    if ((status.sampled_groups & f.group) == 0) continue;
    put_header(out, f.name, extra_help(f.name), f.counter ? Kind::counter : Kind::gauge, format);
    for (const auto& s : series) {
      put_sample_start(out, f.name, f.counter ? "_total" : "", s.group);
      out += "} ";
      uint64_t v = f.counter ? s.totals->v[f.index] : s.gauges != nullptr ? s.gauges->v[f.index] : 0;
      put_value(out, v, false);
      out += '\n';
    }
  }
}

// A group's oldest live process's start, Unix seconds; none for a group
// without live processes (only its counters are left).
void put_oldest_start(std::string& out, std::span<const SeriesView> series,
                      const ExporterStatus& status, ExpositionFormat format) {
  constexpr std::string_view kName = "tavo_process_oldest_start_time_seconds";
  put_header(out, kName, "Start time of the group's oldest live process, Unix seconds.",
             Kind::gauge, format);
  for (const auto& s : series) {
    if (s.oldest_start_ns == kNoStart) continue;
    const int64_t unix_ns = static_cast<int64_t>(s.oldest_start_ns) + status.boot_to_unix_ns;
    put_sample_start(out, kName, "", s.group);
    out += "} ";
    put_value(out, unix_ns > 0 ? static_cast<uint64_t>(unix_ns) : 0, true);
    out += '\n';
  }
}

struct Label {
  std::string_view name, value;
};

// An info family of one sample: `name`_info{labels} 1.
void put_info(std::string& out, std::string_view name, std::string_view help,
              std::span<const Label> labels, ExpositionFormat format) {
  put_header(out, name, help, Kind::info, format);
  out += name;
  out += "_info{";
  for (size_t i = 0; i < labels.size(); ++i) {
    if (i > 0) out += ',';
    out += labels[i].name;
    out += "=\"";
    put_label_value(out, labels[i].value);
    out += '"';
  }
  out += "} 1\n";
}

// One media range's parameter, e.g. version of "a/b;version=1.0.0;q=0.5".
std::string_view param(std::string_view params, std::string_view key) {
  while (!params.empty()) {
    size_t semi = params.find(';');
    std::string_view p = params.substr(0, semi);
    while (!p.empty() && (p.front() == ' ' || p.front() == '\t')) p.remove_prefix(1);
    while (!p.empty() && (p.back() == ' ' || p.back() == '\t')) p.remove_suffix(1);
    size_t eq = p.find('=');
    if (eq != std::string_view::npos && p.substr(0, eq) == key) return p.substr(eq + 1);
    if (semi == std::string_view::npos) break;
    params.remove_prefix(semi + 1);
  }
  return {};
}

double quality(std::string_view params) {
  std::string_view q = param(params, "q");
  if (q.empty()) return 1.0;
  char buf[16];
  if (q.size() >= sizeof buf) return 0.0;
  q.copy(buf, q.size());
  buf[q.size()] = '\0';
  char* end = nullptr;
  double v = std::strtod(buf, &end);
  if (end != buf + q.size() || !(v >= 0.0 && v <= 1.0)) return 0.0;
  return v;
}

bool same_token(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

}  // namespace

std::string_view content_type(ExpositionFormat format) {
  return format == ExpositionFormat::openmetrics
             ? "application/openmetrics-text; version=1.0.0; charset=utf-8"
             : "text/plain; version=0.0.4; charset=utf-8";
}

ExpositionFormat negotiate(std::string_view accept) {
  double om = -1;
  double text = -1;
  while (!accept.empty()) {
    size_t comma = accept.find(',');
    std::string_view range = accept.substr(0, comma);
    size_t semi = range.find(';');
    std::string_view type = range.substr(0, semi);
    std::string_view params = semi == std::string_view::npos ? "" : range.substr(semi + 1);
    while (!type.empty() && (type.front() == ' ' || type.front() == '\t')) type.remove_prefix(1);
    while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.remove_suffix(1);
    double q = quality(params);
    std::string_view version = param(params, "version");
    if (same_token(type, "application/openmetrics-text")) {
      if (version.empty() || version == "1.0.0") om = std::max(om, q);
    } else if (same_token(type, "text/plain")) {
      if (version.empty() || version == "0.0.4") text = std::max(text, q);
    } else if (type == "*/*" || same_token(type, "text/*")) {
      text = std::max(text, q);
    }
    if (comma == std::string_view::npos) break;
    accept.remove_prefix(comma + 1);
  }
  return om > 0 && om >= text ? ExpositionFormat::openmetrics : ExpositionFormat::text;
}

void write_exposition(std::string& out, std::span<const SeriesView> series,
                      const ExporterStatus& status, ExpositionFormat format) {
  out.clear();
  put_header(out, "tavo_process_cpu_seconds", "CPU time of the group's processes.", Kind::counter,
             format);
  for (const auto& s : series) {
    for (int m = 0; m < 2; ++m) {
      put_sample_start(out, "tavo_process_cpu_seconds", "_total", s.group);
      out += m == 0 ? ",mode=\"user\"} " : ",mode=\"system\"} ";
      put_value(out, (*s.totals)[m == 0 ? Counter::user_ns : Counter::system_ns], true);
      out += '\n';
    }
  }
  for (const auto& f : kCounterFamilies) put_counter_family(out, f, series, format);
  if (status.gpu_present || status.gpu_seen) put_counter_family(out, kGpuFamily, series, format);
  if (status.energy_seen || status.energy_source != "none")
    put_counter_family(out, kEnergyFamily, series, format);

  put_header(out, "tavo_processes", "Live processes in the group at the latest pass.", Kind::gauge,
             format);
  for (const auto& s : series) {
    put_sample_start(out, "tavo_processes", "", s.group);
    out += "} ";
    put_value(out, s.processes, false);
    out += '\n';
  }
  put_extra_families(out, series, status, format);
  put_oldest_start(out, series, status, format);

  char buf[64];
  put_header(out, "tavo_scrape_duration_seconds",
             "Time the latest pass over every process took, with its accounting.", Kind::gauge,
             format);
  int n = std::snprintf(buf, sizeof buf, "tavo_scrape_duration_seconds %.6f\n",
                        status.last_pass_seconds);
  out.append(buf, static_cast<size_t>(n));
  put_header(out, "tavo_scrape_errors", "Passes and textfile writes that failed.", Kind::counter,
             format);
  out += "tavo_scrape_errors_total ";
  put_value(out, status.errors, false);
  out += '\n';
  if (status.door != nullptr) {
    put_header(out, "tavo_exporter_rejected_connections",
               "Connections closed unanswered: refused with every slot busy, evicted for a "
               "newer one, or past the request deadline.",
               Kind::counter, format);
    constexpr std::string_view kReasons[kTurnedAwayReasons] = {"full", "evicted", "deadline"};
    for (int r = 0; r < kTurnedAwayReasons; ++r) {
      out += "tavo_exporter_rejected_connections_total{reason=\"";
      out += kReasons[r];
      out += "\"} ";
      put_value(out,
                status.door->turned_away[static_cast<size_t>(r)].load(std::memory_order_relaxed),
                false);
      out += '\n';
    }
  }
  put_header(out, "tavo_network_uncounted",
             "Send and receive calls, and closing sockets' last counts, that the network "
             "tracker could credit to no process.",
             Kind::counter, format);
  out += "tavo_network_uncounted_total ";
  put_value(out, status.network_uncounted, false);
  out += '\n';
  put_header(out, "tavo_exits_lost",
             "Processes that exited without their final counts reaching a group: the exit "
             "watch fell behind (its buffer filled between two passes).",
             Kind::counter, format);
  out += "tavo_exits_lost_total ";
  put_value(out, status.exits_lost, false);
  out += '\n';
  put_info(out, "tavo_sources", "Where the network and energy counters come from.",
           {{{"network", status.network_tracker},
             {"network_counts", status.network_source},
             {"energy", status.energy_source}}},
           format);
  put_info(out, "tavo_exporter_build", "The exporter's version and the sources it reads.",
           {{{"version", status.version},
             {"process_source", status.process_source},
             {"network_source", status.network_tracker},
             {"energy_source", status.energy_source}}},
           format);
  if (format == ExpositionFormat::openmetrics) out += "# EOF\n";
}

std::span<const CounterFamily> counter_families() { return kCounterFamilies; }
void append_sample_value(std::string& out, uint64_t v, bool nano) { put_value(out, v, nano); }
void append_label_value(std::string& out, std::string_view v) { put_label_value(out, v); }
const CounterFamily& energy_family() { return kEnergyFamily; }

}  // namespace tavo::cli::exporter
