// The scrape body: Prometheus text format 0.0.4, or OpenMetrics 1.0.0.
#ifndef TAVO_CLI_EXPORTER_EXPOSITION_H
#define TAVO_CLI_EXPORTER_EXPOSITION_H

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "exporter/connection_gate.h"
#include "group_table.h"
#include "network_source.h"

namespace tavo::cli::exporter {

enum class ExpositionFormat { text, openmetrics };

// The Content-Type of a body in `format`.
std::string_view content_type(ExpositionFormat format);

// The format an Accept header asks for: OpenMetrics 1.0.0 when it is listed
// (without a version, or with 1.0.0) at a quality no lower than the text
// format's; the text format otherwise, and when the header is absent or
// malformed.
ExpositionFormat negotiate(std::string_view accept);

struct ExporterStatus {
  double last_pass_seconds = 0;  // the time the latest pass and its accounting took
  uint64_t errors = 0;           // failed passes and textfile writes
  // The energy family is written once a source exists or a pass reported
  // energy; the source is named in the info metric either way.
  std::string_view energy_source = "none";
  std::string_view network_source = kBusiestSocket;
  std::string_view network_tracker = "none";  // what counts the traffic
  uint64_t network_uncounted = 0;             // traffic events no process was credited with
  uint64_t exits_lost = 0;  // exits the pass's set missed (its watch fell behind)
  bool energy_seen = false;
  // The GPU family is written where a GPU exists or a pass reported GPU time.
  bool gpu_present = false;
  bool gpu_seen = false;
  // For the build-info metric.
  std::string_view version = "unknown";
  std::string_view process_source = "unknown";
  const DoorCounts* door = nullptr;  // when serving HTTP
  // The set's groups: the extension's families are written for those it samples.
  uint64_t sampled_groups = 0;
  // CLOCK_REALTIME minus CLOCK_BOOTTIME at the latest pass: start times are
  // published as Unix time.
  int64_t boot_to_unix_ns = 0;
};

// A family of per-group counters, for writers of them other than a scrape
// (the CPU family, split by mode, and the energy one are apart).
struct CounterFamily {
  std::string_view name;  // without the _total of counter samples
  std::string_view help;
  Counter field;
  bool nano;  // published in units of 10^9 of the record's (ns to s, nJ to J)
};
std::span<const CounterFamily> counter_families();
// A sample's value (with `nano`, as units of 10^9: "12.000000345") and a
// label's value escaped, as every writer of these families puts them.
void append_sample_value(std::string& out, uint64_t v, bool nano);
void append_label_value(std::string& out, std::string_view v);
const CounterFamily& energy_family();

// Replaces `out` with the exposition of `series`.
void write_exposition(std::string& out, std::span<const SeriesView> series,
                      const ExporterStatus& status, ExpositionFormat format);

}  // namespace tavo::cli::exporter

#endif
