#include "usage.h"

namespace tavo::cli {

std::string_view help_text() {
  return R"(NAME
    tavostat - per-process CPU, wait, disk, network and GPU rates

SYNOPSIS
    tavostat [-g GROUPS] [-s COLUMN] [-n N] [-p PID] [--json|--csv]
             [--power-model IDLE,BUSY] [interval [count]]

DESCRIPTION
    Every interval seconds (default 1, fractions allowed, at least 0.01) tavostat
    samples every process, takes the difference with the previous sample and
    prints one row per process with its rates over the interval. Nothing is
    printed until two samples exist. With count, it stops after count reports;
    without, it runs until interrupted. Sampling every process needs root.

OPTIONS
    -g, --groups GROUPS
           Comma-separated groups to sample and show: name, cpu, disk, wait,
           net, gpu, age. Default: all of them.
    -s, --sort COLUMN
           Sort by cpu, wait, read, write, rx, tx, pageins, wakeups (highest
           first), pid or name (lowest first). Default: cpu, or pid when the
           cpu group is not shown. The column's group must be shown.
    -n, --top N
           Print the first N rows of each report; 0 prints all. Default: as
           many as fit the terminal, or 20 when output is not a terminal.
    -p, --pid PID
           Watch one process. Works without root for processes of the
           calling user; a group that cannot be read is left out, with a
           note on standard error.
    --json One JSON object per line, per process and report. Rates are numbers,
           null where unknown. Names are JSON strings: control characters,
           DEL, C1 and bidirectional controls are \u escapes, and each byte that
           is not valid UTF-8 becomes U+FFFD.
    --csv  A header line, then one record per process and report (RFC 4180,
           CRLF line ends). Names are written in the escaped form used on the
           terminal, then quoted as needed, so each record is one line.
    --power-model IDLE,BUSY
           Declare the machine's idle and busy power in watts, for machines
           without energy counters (most virtual machines): power is then
           IDLE + (BUSY - IDLE) x CPU utilisation. Ignored where counters can
           be read. Off by default.
    -h, --help
           Print this text.
    --version
           Print the version, and where the library reads processes from:
           bpf-task-iterator or procfs (see TAVO_NO_BPF in the README).

COLUMNS
    PID      process id
    %CPU     user plus system time over the interval, percent of one CPU
    %USR     user time          %SYS   system time
    WAKE/s   voluntary context switches per second
    POWER    the process's share of the machine's power, W: the machine's
             energy over the interval shared by CPU time, the idle share
             with pid 0. The source (rapl, hwmon, model or none) is named
             once at the start; the totals line under each table report
             holds the machine's power
    %WAIT    time spent runnable, waiting for a CPU, percent of the interval
    READ/s   bytes read from storage per second    WRITE/s  bytes written
    PGIN/s   major page faults per second
    RX/s     TCP payload bytes received per second  TX/s  bytes sent
    %GPU     DRM engine time, percent of the interval
    AGE      time since the process started
    NAME     executable name
    Sizes use K, M, G (powers of 1024) and counts K, M, G (powers of 1000).
    Percentages add up over threads and may exceed 100.

    A process that started within the interval shows its growth since it
    started. One that is new to the sample but older than the interval (or a
    pid reused by another process) shows "new" and no rates.

NAMES
    Names are bytes chosen by whoever named the executable. On the terminal,
    control bytes, DEL, bytes that are not valid UTF-8 and the bytes of C1 and
    bidirectional controls print as \xHH, and a backslash prints as \\.

SIGNALS
    SIGINT and SIGTERM end tavostat after the report in progress, with exit
    status 0. A second SIGINT ends it at once.

EXIT STATUS
    0 on success or after SIGINT/SIGTERM; 1 when sampling cannot start (not
    root without -p, no such process) or output fails; 2 on bad arguments.
)";
}

}  // namespace tavo::cli
