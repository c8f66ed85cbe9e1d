// The columns of a report, one row each: the table header and its widths,
// the units, the -s name and the JSON/CSV key all come from here, so a new
// column is one entry in kColumns (plus its field in `rates` when it is a
// rate, or its cell kind when it is not).
#ifndef TAVO_CLI_COLUMNS_H
#define TAVO_CLI_COLUMNS_H

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "rates.h"

namespace tavo::cli {

// Groups of the tool's own, above the library's TAVO_SAMPLE_* bits: columns
// that come from /proc beside the records, not from the library.
inline constexpr uint64_t kGroupUser = 1ull << 32;     // owner of the process
inline constexpr uint64_t kGroupCommand = 1ull << 33;  // -l: the command line
inline constexpr uint64_t kGroupThreads = 1ull << 34;  // -t: the process of each thread row
inline constexpr uint64_t kToolGroups = kGroupUser | kGroupCommand | kGroupThreads;

enum class CellKind {
  pid,      // number
  user,     // text, sorts upward
  name,     // text, the last column on the terminal
  command,  // text, replaces the name on the terminal
  percent,  // rate, one decimal
  bytes,    // rate, K/M/G in 1024s
  count,    // rate, K/M/G in 1000s
  watts,    // rate, two or one decimals, then K
  joules,   // an amount over the interval: records only
  age,      // duration
  tgid,     // number: the process of a thread row
};

struct Column {
  std::string_view title;         // table header at full width; empty: JSON and CSV only
  std::string_view narrow_title;  // header when the terminal is narrow
  int width;                      // cell width at full width (text: 0)
  int narrow_width;               // cell width when narrow
  uint64_t group;                 // the -g group that shows it; 0 always
  std::string_view key;           // JSON and CSV key
  std::string_view sort_name;     // -s name; empty when it cannot sort
  CellKind kind;
  double Rates::*field;  // rate columns only
  // A narrow terminal drops the highest ranks first; 0 is never dropped.
  int drop_rank;
};

// In JSON/CSV order; the terminal takes the same order but prints the text
// column (name, or command with -l) last.
// clang-format off
inline constexpr Column kColumns[] = {
    {"PID", "PID", 8, 7, 0, "pid", "pid", CellKind::pid, nullptr, 0},
    {"TGID", "TGID", 8, 7, kGroupThreads, "tgid", "", CellKind::tgid, nullptr, 1},
    {"USER", "USER", 8, 8, kGroupUser, "user", "user", CellKind::user, nullptr, 6},
    {"NAME", "NAME", 0, 0, TAVO_SAMPLE_NAME, "name", "name", CellKind::name, nullptr, 0},
    {"COMMAND", "COMMAND", 0, 0, kGroupCommand, "cmdline", "", CellKind::command, nullptr, 0},
    {"%CPU", "%CPU", 6, 5, TAVO_SAMPLE_CPU, "cpu_percent", "cpu", CellKind::percent, &Rates::cpu, 0},
    {"%USR", "%USR", 6, 5, TAVO_SAMPLE_CPU, "user_percent", "", CellKind::percent, &Rates::user, 10},
    {"%SYS", "%SYS", 6, 5, TAVO_SAMPLE_CPU, "system_percent", "", CellKind::percent, &Rates::system, 9},
    {"WAKE/s", "WK/s", 7, 5, TAVO_SAMPLE_CPU, "wakeups_per_s", "wakeups", CellKind::count, &Rates::wakeups, 8},
    {"POWER", "POWER", 6, 5, TAVO_SAMPLE_CPU, "power_watts", "power", CellKind::watts, &Rates::power, 5},
    {"", "", 0, 0, TAVO_SAMPLE_CPU, "energy_joules", "", CellKind::joules, &Rates::energy, 0},
    {"%WAIT", "%WAIT", 6, 5, TAVO_SAMPLE_WAIT, "wait_percent", "wait", CellKind::percent, &Rates::wait, 3},
    {"READ/s", "RD/s", 7, 5, TAVO_SAMPLE_DISK, "read_bytes_per_s", "read", CellKind::bytes, &Rates::read, 2},
    {"WRITE/s", "WR/s", 8, 5, TAVO_SAMPLE_DISK, "write_bytes_per_s", "write", CellKind::bytes, &Rates::write, 2},
    {"PGIN/s", "PG/s", 7, 5, TAVO_SAMPLE_DISK, "pageins_per_s", "pageins", CellKind::count, &Rates::pageins, 11},
    {"RX/s", "RX/s", 7, 5, TAVO_SAMPLE_NETWORK, "rx_bytes_per_s", "rx", CellKind::bytes, &Rates::rx, 4},
    {"TX/s", "TX/s", 7, 5, TAVO_SAMPLE_NETWORK, "tx_bytes_per_s", "tx", CellKind::bytes, &Rates::tx, 4},
    {"%GPU", "%GPU", 6, 5, TAVO_SAMPLE_GPU, "gpu_percent", "", CellKind::percent, &Rates::gpu, 12},
    {"AGE", "AGE", 8, 6, TAVO_SAMPLE_AGE, "age_s", "", CellKind::age, nullptr, 5},
};
// clang-format on

inline constexpr size_t kColumnCount = sizeof kColumns / sizeof kColumns[0];

// The clock at the start of each table line is dropped after these.
inline constexpr int kClockDropRank = 7;

// Index of the column with this -s name, or kColumnCount.
size_t find_sort_column(std::string_view sort_name);

// The -s names, comma-separated, for messages.
std::string_view sort_names();

// True when `groups` (TAVO_SAMPLE_* and the tool's own) shows column `c`.
inline bool shown(const Column& c, uint64_t groups) {
  return c.group == 0 || (groups & c.group) != 0;
}

}  // namespace tavo::cli

#endif
