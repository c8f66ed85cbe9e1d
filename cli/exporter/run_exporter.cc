#include "exporter/run_exporter.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "escape.h"
#include "exporter_recording.h"
#include "exporter/http_server.h"
#include "exporter/metrics_source.h"
#include "exporter/listen_address.h"
#include "exporter/name_rules.h"
#include "exporter/privileges.h"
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
  exporter::NameRules rules;
  if (!opt.exporter.config.empty()) {
    std::string error;
    if (!rules.load_file(opt.exporter.config, error)) {
      FixedText<2048> text;
      append_terminal(text, error);
      std::fprintf(stderr, "tavostat: --config: %.*s\n", static_cast<int>(text.size()),
                   text.view().data());
      return 2;
    }
  }
  // -w: the passes recorded as they run, the processes that end between
  // them with their final counters.
  ExporterRecording recording;
  const bool recording_on = opt.history.writing();
  if (recording_on && !recording.open(opt)) return 1;
  OwnedSet s;
  // Exits too: a group's counters hold what its short-lived processes spent.
  s.set = tavo_samples_init(TAVO_SAMPLE_ALL | TAVO_SAMPLE_EXITS | TAVO_SAMPLE_MEMORY);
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
  config.kernel_group = opt.exporter.config.empty();
  exporter::MetricsSource source(s.set, config, opt.interval_ns,
                                 opt.exporter.config.empty() ? nullptr : &rules);
  if (recording_on) source.set_pass_hook(&recording);
  // The end of a run: the recording's last chunk written.
  auto finish = [&](int status) {
    if (!recording_on) return status;
    source.set_pass_hook(nullptr);
    return recording.close() ? status : 1;
  };

  // The first pass before serving: a fault of the pass shows at start, and a
  // scrape soon after start finds counters.
  std::string body;
  source.scrape(exporter::ExpositionFormat::text, body);

  // The BPF programs are loaded and the sockets open: what is left to do
  // needs less. Before the server starts, so that its threads are born with
  // the smaller set.
  exporter::ExtraCapabilities extra;
  extra.file_writes = !opt.exporter.textfile.empty() || recording_on;
  std::string_view host;
  uint16_t port = 0;
  extra.low_port = exporter::split_host_port(opt.exporter.listen, &host, &port) && port != 0 &&
                   port < 1024;
  std::string why;
  if (!exporter::drop_startup_capabilities(extra, why)) {
    std::fprintf(stderr, "tavostat: %s\n", why.c_str());
    return 1;
  }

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
  bool any_failed = false;
  uint64_t written = 0;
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
        any_failed = true;
      } else {
        write_failed = false;
      }
      // With a count, the run ends after that many writes, its status
      // telling cron whether each of them landed.
      if (opt.count != 0 && ++written >= opt.count) return finish(any_failed ? 1 : 0);
    } else {
      source.pass_if_due();
    }
    deadline += opt.interval_ns;
    uint64_t now = boottime_ns();
    if (deadline < now) deadline = now;  // a slow pass: skip, do not catch up
    stop.sleep_until(deadline);
  }
  return finish(0);
}

}  // namespace tavo::cli
