// The columns of a report, one row each: the table header and its widths,
// the units, the -s name and the JSON/CSV key all come from here, so a new
// column is one entry in kColumns (plus its field in `rates` when it is a
// rate, or its cell kind when it is not).
#ifndef TAVO_CLI_COLUMNS_H
#define TAVO_CLI_COLUMNS_H

#include <cstddef>
#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "rates.h"

namespace tavo::cli {

// Groups of the tool's own, above the library's TAVO_SAMPLE_* bits: columns
// that come from /proc beside the records, not from the library.
inline constexpr uint64_t kGroupUser = 1ull << 32;     // owner of the process
inline constexpr uint64_t kGroupCommand = 1ull << 33;  // -l: the command line
inline constexpr uint64_t kGroupExe = 1ull << 34;      // the executable's file name
inline constexpr uint64_t kGroupThreads = 1ull << 35;  // -t: the process of each thread row
inline constexpr uint64_t kToolGroups = kGroupUser | kGroupCommand | kGroupExe | kGroupThreads;

enum class CellKind {
  pid,      // number
  user,     // text, sorts upward
  name,     // text, the last column on the terminal
  command,  // text, replaces the name on the terminal
  exe,      // text, sorts upward: the executable's file name
  percent,  // rate, one decimal
  bytes,    // rate, K/M/G in 1024s
  count,    // rate, K/M/G in 1000s
  watts,    // rate, two or one decimals, then K
  joules,   // an amount over the interval: records only
  age,      // duration
  size,     // a gauge in bytes, K/M/G in 1024s
  number,   // a gauge count, K/M/G in 1000s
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
inline constexpr Column kBaseColumns[] = {
    {"PID", "PID", 8, 7, 0, "pid", "pid", CellKind::pid, nullptr, 0},
    {"TGID", "TGID", 8, 7, kGroupThreads, "tgid", "", CellKind::tgid, nullptr, 1},
    {"USER", "USER", 8, 8, kGroupUser, "user", "user", CellKind::user, nullptr, 6},
    {"NAME", "NAME", 0, 0, TAVO_SAMPLE_NAME, "name", "name", CellKind::name, nullptr, 0},
    {"COMMAND", "COMMAND", 0, 0, kGroupCommand, "cmdline", "", CellKind::command, nullptr, 0},
    {"EXE", "EXE", 15, 12, kGroupExe, "exe", "exe", CellKind::exe, nullptr, 13},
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

// The extension's columns, from the counter table: its rows with a key, and
// resident memory whole. Rows without a title are JSON and CSV only.
namespace column_rows {
struct ExtraRow {
  std::string_view title, key;
  uint64_t group;
  bool counter, bytes;
  double Rates::*field;
};
#define TAVO_EXTRA_COLUMN_ROW(id, group, sgroup, source, reply, rmember, place, member, kind, unit, \
                              title, key, ...)                                                   \
  TAVO_COUNTER_IF_PLACE(extra, place,                                                            \
                        ExtraRow{title, key, group, std::string_view(#kind) == "counter",               \
                                 std::string_view(#unit) == "bytes", &Rates::id},)
inline constexpr ExtraRow kRows[] = {
    TAVO_PROCESS_COUNTERS(TAVO_EXTRA_COLUMN_ROW)
    ExtraRow{TAVO_RESIDENT_TITLE, TAVO_RESIDENT_KEY, TAVO_SAMPLE_MEMORY, false, true,
             &Rates::resident},
};
#undef TAVO_EXTRA_COLUMN_ROW

constexpr size_t keyed() {
  size_t n = 0;
  for (const ExtraRow& r : kRows) n += !r.key.empty();
  return n;
}

constexpr std::array<Column, std::size(kBaseColumns) + keyed()> all() {
  std::array<Column, std::size(kBaseColumns) + keyed()> out{};
  size_t n = 0;
  for (const Column& c : kBaseColumns) out[n++] = c;
  for (const ExtraRow& r : kRows) {
    if (r.key.empty()) continue;
    // A -s name for what top sorts by: resident memory, threads, descriptors.
    std::string_view sort = r.key == TAVO_RESIDENT_KEY ? "rss"
                            : r.key == "threads"       ? "threads"
                            : r.key == "fds"           ? "fds"
                                                       : "";
    CellKind kind = r.counter ? CellKind::count : r.bytes ? CellKind::size : CellKind::number;
    int rank = r.key == TAVO_RESIDENT_KEY ? 1 : 13;
    out[n++] = Column{r.title, r.title, r.title.empty() ? 0 : 7, 5, r.group, r.key, sort, kind,
                      r.field, rank};
  }
  return out;
}
}  // namespace column_rows

inline constexpr auto kColumns = column_rows::all();

inline constexpr size_t kColumnCount = kColumns.size();

// The clock at the start of each table line goes with the columns of this
// rank: at 80 columns the user and age go first, the clock stays.
inline constexpr int kClockDropRank = 4;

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
