#include <cstdio>
#include <cstdlib>

#include "options.h"
#include "tavosample.h"
#include "stop_signal.h"
#include "usage.h"
#include "watch.h"

#ifndef TAVOSTAT_VERSION
#define TAVOSTAT_VERSION "unknown"
#endif

int main(int argc, char** argv) {
  using namespace tavo::cli;
  options opt;
  fixed_text<512> error;
  switch (parse_options(argc, argv, opt, error)) {
    case parse_result::help:
      std::fwrite(help_text().data(), 1, help_text().size(), stdout);
      return std::fflush(stdout) == 0 ? 0 : 1;
    case parse_result::version:
      std::puts("tavostat " TAVOSTAT_VERSION);
      std::printf("process source: %s\n", tavo_process_source());
      return std::fflush(stdout) == 0 ? 0 : 1;
    case parse_result::error:
      std::fprintf(stderr, "tavostat: %.*s\n%.*sTry 'tavostat --help' for more information.\n",
                   static_cast<int>(error.size()), error.view().data(),
                   static_cast<int>(kUsageLine.size()), kUsageLine.data());
      return 2;
    case parse_result::run:
      break;
  }
  // The library reads its model when it starts, which is after this.
  if (opt.power_model != nullptr && setenv("TAVO_POWER_MODEL", opt.power_model, 1) != 0) {
    std::perror("tavostat: cannot set the power model");
    return 1;
  }
  if (!install_stop_signals()) {
    std::perror("tavostat: cannot install signal handlers");
    return 1;
  }
  return opt.pid >= 0 ? watch_pid(opt) : watch_all(opt);
}
