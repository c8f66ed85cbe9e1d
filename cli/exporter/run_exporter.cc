#include "exporter/run_exporter.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "escape.h"
#include "exporter_recording.h"
#include "exporter/http_server.h"
#include "exporter/metrics_source.h"
#include "exporter/textfile.h"
#include "stop_signal.h"
#include "tavosample.h"

namespace tavo::cli {
namespace {

struct OwnedSet {
  tavo_samples* set = nullptr;
  ~OwnedSet() {
    if (set != nullptr) tavo_samples_destroy(set);
  }
};

}  // namespace

int run_exporter(const Options& opt, const StopSignals& stop) {
  // A directory the file cannot be made in is a wrong argument: said once,
  // at start, not by a counter that grows unseen.
  if (!opt.exporter.textfile.empty() && !exporter::textfile_writable(opt.exporter.textfile)) {
    FixedText<1024> path;
    append_terminal(path, opt.exporter.textfile);
    std::fprintf(stderr, "tavostat: --textfile: cannot create files beside %.*s: %s\n",
                 static_cast<int>(path.size()), path.view().data(), std::strerror(errno));
    return 2;
  }
  // -w: the passes recorded as they run, the processes that end between
  // them with their final counters.
  ExporterRecording recording;
  const bool recording_on = opt.history.writing();
  if (recording_on && !recording.open(opt)) return 1;
  OwnedSet s;
  s.set = tavo_samples_init(TAVO_SAMPLE_ALL | (recording_on ? TAVO_SAMPLE_EXITS : 0));
  if (s.set == nullptr) {
    if (errno == EACCES) {
      std::fputs("tavostat: the exporter samples every process and needs root\n", stderr);
    } else {
      std::fprintf(stderr, "tavostat: cannot create a sample set: %s\n", std::strerror(errno));
    }
    return 1;
  }
  exporter::GroupTableConfig config;
  config.by = opt.exporter.by;
  config.top = static_cast<size_t>(opt.top);
  config.drop_after_ns = opt.exporter.drop_after_ns;
  exporter::MetricsSource source(s.set, config, opt.interval_ns);
  if (recording_on) source.set_pass_hook(&recording);

  // The first pass before serving: a fault of the pass shows at start, and a
  // scrape soon after start finds counters.
  std::string body;
  source.scrape(exporter::ExpositionFormat::text, body);

  exporter::HttpServer server(source, opt.quiet);
  if (!opt.exporter.listen.empty()) {
    FixedText<512> error;
    if (!server.start(opt.exporter.listen, error)) {
      std::fprintf(stderr, "tavostat: %.*s\n", static_cast<int>(error.size()), error.view().data());
      return 1;
    }
    std::printf("tavostat: serving http://%s/metrics\n", server.bound().c_str());
    std::fflush(stdout);
  }

  uint64_t deadline = boottime_ns();
  bool write_failed = false;
  while (!stop.requested()) {
    if (!opt.exporter.textfile.empty()) {
      source.scrape(exporter::ExpositionFormat::text, body);
      if (!exporter::write_textfile(opt.exporter.textfile, body)) {
        source.count_error();
        if (!write_failed) {
          FixedText<1024> path;
          append_terminal(path, opt.exporter.textfile);
          std::fprintf(stderr, "tavostat: cannot write %.*s: %s\n", static_cast<int>(path.size()),
                       path.view().data(), std::strerror(errno));
        }
        write_failed = true;
      } else {
        write_failed = false;
      }
    }
    if (recording_on) source.refresh();
    deadline += opt.interval_ns;
    uint64_t now = boottime_ns();
    if (deadline < now) deadline = now;  // a slow pass: skip, do not catch up
    stop.sleep_until(deadline);
  }
  if (recording_on) {
    source.set_pass_hook(nullptr);
    if (!recording.close()) return 1;
  }
  return 0;
}

}  // namespace tavo::cli
