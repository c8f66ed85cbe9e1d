// Command-line options of tavostat, parsed without global state so that
// tests can run the parser on tables of argument vectors.
#ifndef TAVO_CLI_OPTIONS_H
#define TAVO_CLI_OPTIONS_H

#include <cstdint>
#include <string_view>

#include "text_buffer.h"

namespace tavo::cli {

enum class sort_key { cpu, wait, read, write, rx, tx, pageins, wakeups, pid, name };
enum class output_format { table, json, csv };

struct options {
  uint64_t interval_ns = 1000000000;
  uint64_t count = 0;         // reports to print; 0 is no end
  uint64_t groups = 0;        // TAVO_SAMPLE_* groups shown; set by the parser
  sort_key sort = sort_key::cpu;
  int64_t top = -1;           // rows per report: -1 fills the screen (or 20), 0 is all
  int32_t pid = -1;           // -p: the one process to watch, else -1
  output_format format = output_format::table;
  // --power-model: "IDLE,BUSY" watts for the library's declared model, or
  // null. Points into argv.
  const char* power_model = nullptr;
};

enum class parse_result { run, help, version, error };

// On error, `error` holds one line (no line end) that names the fault.
parse_result parse_options(int argc, const char* const* argv, options& out, text_buffer& error);

// "cpu", "wait", ...: the -s names.
std::string_view sort_key_name(sort_key key);
// "name", "cpu", ...: the -g name of one TAVO_SAMPLE_* flag, "?" for others.
std::string_view group_name(uint64_t flag);

// The flag group whose column a key sorts on, 0 for pid.
uint64_t sort_key_group(sort_key key);

// Flags to sample for the groups shown: age is always sampled, as it tells a
// process that started within the interval, or a reused pid, from the one
// seen before.
uint64_t sample_flags(const options& opt);

}  // namespace tavo::cli

#endif
