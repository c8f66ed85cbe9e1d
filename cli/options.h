// Command-line options of tavostat, parsed without global state so that
// tests can run the parser on tables of argument vectors.
#ifndef TAVO_CLI_OPTIONS_H
#define TAVO_CLI_OPTIONS_H

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "columns.h"
#include "exporter/exporter_options.h"
#include "history/history_options.h"
#include "text_buffer.h"

namespace tavo::cli {

enum class OutputFormat { table, json, csv };

struct Options {
  uint64_t interval_ns = 1000000000;
  uint64_t count = 0;  // reports to print; 0 is no end
  uint64_t groups =
      0;             // TAVO_SAMPLE_* groups and kGroupUser/kGroupCommand shown; set by the parser
  size_t sort = 0;   // index into kColumns
  int64_t top = -1;  // rows per report: -1 fills the screen (or 20), 0 is all
  std::vector<int32_t> pids;  // -p: the processes to watch, ascending; empty for all
  bool user_filter = false;   // -u: only processes of `uid`
  uint32_t uid = 0;
  std::string_view command_regex;  // -C: extended regular expression on the name; empty for all
  bool quiet = false;              // -q: no per-process diagnostics of the library
  // --power-model: "IDLE,BUSY" watts for the library's declared model, or
  // null. Points into argv.
  const char* power_model = nullptr;
  OutputFormat format = OutputFormat::table;
  ExporterOptions exporter;  // --listen, --textfile and their settings
  HistoryOptions history;    // -w, -r and their settings
  bool interval_given = false;
  bool batch = false;        // -B, --batch: the scrolling report even on a terminal
  bool only_active = false;  // -a: only rows with a rate above zero
  bool summary = false;      // --summary: each process's averages when the run ends
  bool threads = false;      // -t: a row per thread in place of each process
};

enum class ParseResult { run, help, version, error };

// On error, `error` holds one line (no line end) that names the fault. A user
// name given to -u is looked up here; -C patterns are compiled once to check
// them. `argv` must outlive `out` (the pattern is borrowed).
ParseResult parse_options(int argc, const char* const* argv, Options& out, TextBuffer& error);

// "name", "cpu", ...: the -g name of one group flag, "?" for others.
std::string_view group_name(uint64_t flag);

// Flags to sample for the groups shown: age is always sampled, as it tells a
// process that started within the interval, or a reused pid, from the one
// seen before.
uint64_t sample_flags(const Options& opt);

// The interval syntax of the command line ("2", "0.5"), for the live
// screen's prompt; false when out of range.
bool parse_interval(std::string_view s, uint64_t* ns);

// A user name or number as -u takes it.
bool parse_user_name(std::string_view s, uint32_t* uid);

}  // namespace tavo::cli

#endif
