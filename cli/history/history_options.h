// The options that record passes to a history file and replay one.
#ifndef TAVO_CLI_HISTORY_HISTORY_OPTIONS_H
#define TAVO_CLI_HISTORY_HISTORY_OPTIONS_H

#include <cstdint>
#include <string>
#include <string_view>

#include "text_buffer.h"

namespace tavo::cli {

struct HistoryOptions {
  std::string write_path;  // -w FILE: record every pass
  std::string read_path;   // -r FILE: replay
  // -b/-e as given: HH:MM[:SS] needs the recording's day, so they are read
  // once the file is open (check them with parse_moment first).
  std::string begin, end;
  bool openmetrics = false;  // --openmetrics: the replay as OpenMetrics text
  uint64_t keep_age_ns = 0;  // --keep AGE
  uint64_t keep_bytes = 0;   // --keep SIZE

  bool writing() const { return !write_path.empty(); }
  bool reading() const { return !read_path.empty(); }
};

// Applies one of -w/--write, -r/--read, -b/--begin, -e/--end, --keep,
// --openmetrics (`name` is the long name); on a bad value writes a one-line
// reason to `error` and returns false.
bool apply_history_option(std::string_view name, std::string_view value, HistoryOptions& out,
                          TextBuffer& error);

// "7d", "36h", "90m", "600s" (age) or "500M", "2G", "64K", "1000000" bytes.
bool parse_keep(std::string_view text, uint64_t* age_ns, uint64_t* bytes);

// An ISO 8601 date-time ("2024-03-01T03:12", "2024-03-01 03:12:30", with an
// optional fraction of a second and "Z" or a "+HH:MM" offset; local time
// otherwise), or "HH:MM[:SS]" on the local day of `day_unix_ns`. Unix ns.
bool parse_moment(std::string_view text, uint64_t day_unix_ns, uint64_t* unix_ns);

}  // namespace tavo::cli

#endif
