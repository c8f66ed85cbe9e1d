// --listen/--textfile with -w: the exporter's passes appended to a history
// file as it serves, each when it runs (at the interval, or sooner for a
// scrape that finds the last pass stale).
#ifndef TAVO_CLI_EXPORTER_RECORDING_H
#define TAVO_CLI_EXPORTER_RECORDING_H

#include <string>

#include "exporter/metrics_source.h"
#include "options.h"
#include "pass_recorder.h"

namespace tavo::cli {

class ExporterRecording final : public exporter::PassHook {
 public:
  // The exporter samples one set.
  ExporterRecording() : recorder_(kExporterGroups, false) {}
  // Opens opt.history.write_path; false after a message on standard error.
  bool open(const Options& opt);
  bool after_pass(const tavo_samples& set, uint64_t begin_ns, uint64_t end_ns) override;
  // After the hook is taken away; false after a message.
  bool close();

  // What the exporter samples, and so records.
  static constexpr uint64_t kExporterGroups = TAVO_SAMPLE_ALL;

 private:
  PassRecorder recorder_;
  bool reads_at_start_ = false;
  bool failed_ = false;  // said once, until a pass is written again
};

}  // namespace tavo::cli

#endif
