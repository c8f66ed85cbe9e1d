#include "exporter/run_exporter.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "escape.h"
#include "exporter/http_server.h"
#include "exporter/metrics_source.h"
#include "exporter/textfile.h"
#include "stop_signal.h"
#include "tavosample.h"

namespace tavo::cli {
namespace {

struct owned_set {
  tavo_samples* set = nullptr;
  ~owned_set() {
    if (set != nullptr) tavo_samples_destroy(set);
  }
};

}  // namespace

int run_exporter(const options& opt) {
  owned_set s;
  s.set = tavo_samples_init(TAVO_SAMPLE_ALL);
  if (s.set == nullptr) {
    if (errno == EACCES) {
      std::fputs("tavostat: the exporter samples every process and needs root\n", stderr);
    } else {
      std::fprintf(stderr, "tavostat: cannot create a sample set: %s\n", std::strerror(errno));
    }
    return 1;
  }
  exporter::group_table_config config;
  config.by = opt.exporter.by;
  config.top = static_cast<size_t>(opt.top);
  config.drop_after_ns = opt.exporter.drop_after_ns;
  exporter::metrics_source source(s.set, config, opt.interval_ns);

  // The first pass before serving: a fault of the pass shows at start, and a
  // scrape soon after start finds counters.
  std::string body;
  source.scrape(exporter::exposition_format::text, body);

  exporter::http_server server(source);
  if (!opt.exporter.listen.empty()) {
    fixed_text<512> error;
    if (!server.start(opt.exporter.listen, error)) {
      std::fprintf(stderr, "tavostat: %.*s\n", static_cast<int>(error.size()), error.view().data());
      return 1;
    }
    std::printf("tavostat: serving http://%s/metrics\n", server.bound().c_str());
    std::fflush(stdout);
  }

  uint64_t deadline = boottime_ns();
  bool write_failed = false;
  while (!stop_requested()) {
    if (!opt.exporter.textfile.empty()) {
      source.scrape(exporter::exposition_format::text, body);
      if (!exporter::write_textfile(opt.exporter.textfile, body)) {
        source.count_error();
        if (!write_failed) {
          fixed_text<1024> path;
          append_terminal(path, opt.exporter.textfile);
          std::fprintf(stderr, "tavostat: cannot write %.*s: %s\n", static_cast<int>(path.size()),
                       path.view().data(), std::strerror(errno));
        }
        write_failed = true;
      } else {
        write_failed = false;
      }
    }
    deadline += opt.interval_ns;
    uint64_t now = boottime_ns();
    if (deadline < now) deadline = now;  // a slow pass: skip, do not catch up
    sleep_until(deadline);
  }
  return 0;
}

}  // namespace tavo::cli
