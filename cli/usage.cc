#include "usage.h"

namespace tavo::cli {

std::string_view help_text() {
  return R"(NAME
    tavostat - per-process CPU, wait, disk, network and GPU rates

SYNOPSIS
    tavostat [-aBlqt] [--summary] [-g GROUPS] [-s COLUMN] [-n N]
             [-p PID[,PID...]] [-u USER] [-C REGEX] [--json|--csv]
             [--power-model IDLE,BUSY] [interval [count]]
    tavostat --listen HOST:PORT | --textfile PATH [--group-by KEY | --config FILE]
             [-n N] [--drop-after SECONDS] [-q] [interval] [count (--textfile)]
    tavostat -w FILE [--keep AGE|SIZE] [--listen HOST:PORT] [interval [count]]
    tavostat -r FILE [-b TIME] [-e TIME] [report options | --openmetrics]
             [interval]

DESCRIPTION
    Every interval seconds (default 1, fractions allowed, at least 0.01)
    tavostat samples every process, takes the difference with the previous
    sample and prints one row per process with its rates over the interval,
    then a line of totals. Nothing is printed until two samples exist. With
    count, it stops after count reports; without, it runs until interrupted.

    As root it samples the whole system in one pass. Without root it samples
    every process one by one, and says so once on standard error.

OPTIONS
    -g, --groups GROUPS
           Comma-separated groups to sample and show: name, cpu, disk, wait,
           net, gpu, age, user, exe, memory, pss. Default: all of them but
           exe and pss (PSS walks every page table of a process: slow on a
           large one).
    -s, --sort COLUMN
           Sort by cpu, power, wait, read, write, rx, tx, pageins, wakeups,
           rss, threads, fds (highest first), pid, user, name or exe (lowest first). Default: cpu, or pid when
           the cpu group is not shown. The column's group must be shown.
    -n, --top N
           Print the first N rows of each report; 0 prints all. Default: as
           many as fit the terminal, or 20 when output is not a terminal.
    -p, --pid PID[,PID...]
           Watch these processes only. Works without root for processes of
           the calling user; a group that cannot be read is left out, with a
           note on standard error. A watched process that ends, or whose pid
           another process takes over, is named on standard error once; the
           run ends when none is left.
    -u, --user USER
           Only processes whose effective user is USER (a name or a number).
    -C, --command REGEX
           Only processes whose command name or executable's file name
           matches the POSIX extended regular expression REGEX (as pgrep:
           -C '^python3$' finds the python3 that runs python3.11).
    -l, --cmdline
           Show the command line in place of the name (JSON and CSV: the
           cmdline key beside the name).
    -q, --quiet
           Silence the library's per-process diagnostics.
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
    -B, --batch
           The scrolling report even on a terminal, where the live screen is
           the default.
    -a, --active
           Only rows with a rate above zero in a shown column.
    -t, --threads
           A row per thread (PID the thread's id, TGID its process's); RX/s,
           TX/s, POWER and %GPU are the process's only and show "-".
    --summary
           At the end, each process's averages over the time it was seen
           ("Average:" lines; JSON objects with "average": true). Not with
           --csv.

LIVE SCREEN
    On a terminal tavostat draws a screen refreshed in place: uptime and
    load, tasks, CPU states, memory and swap, traffic and power, then the
    rows that fit. Keys: q quit, space pause, d or s interval, < > sort by
    the column before/after, P M N U C E A K R W F I O sort by %CPU, RSS,
    PID, USER, NAME, POWER, %WAIT, WAKE/s, READ/s, WRITE/s, PGIN/s, RX/s, TX/s,
    / or o filter by name, u by user, i only active rows, H threads, h or ?
    help. NO_COLOR turns colour off.

COLUMNS
    PID      process id (with -t, the thread's)
    TGID     with -t: the thread's process
    USER     effective user of the process
    %CPU     user plus system time over the interval, percent of one CPU
    %USR     user time          %SYS   system time
    WAKE/s   voluntary context switches per second
    POWER    the process's share of the machine's power, W: the machine's
             energy over the interval shared by CPU time, the idle share
             with pid 0. The source (rapl, hwmon, model or none) is named
             once at the start on standard error; the totals line under
             each table report holds the machine's power
    %WAIT    time spent runnable, waiting for a CPU, percent of the interval
    READ/s   bytes read from storage per second    WRITE/s  bytes written
    PGIN/s   major page faults per second
    RX/s     socket payload bytes received per second (TCP; UDP too with
             BPF)    TX/s  bytes sent
    %GPU     DRM engine time, percent of the interval
    AGE      time since the process started
    RSS      resident memory (anonymous, file and shared), bytes
    VSZ      mapped address space, bytes
    THR      live threads      FD  open file descriptors
    MINF/s   minor page faults per second
    PREEMPT/s  involuntary context switches (preemptions) per second
    PSS      proportional set size (-g pss)    USS  private resident memory
    NAME     command name, as ps, top and pgrep show it (COMMAND: the
             command line, with -l)
    EXE      executable's file name (-g exe; always in JSON and CSV)
    A field another user's process keeps to itself (without root: READ/s,
    WRITE/s, EXE, FD, PSS, USS) shows -, null in JSON. With no energy source POWER is
    left out and power_watts and energy_joules are null.
    Sizes use K, M, G (powers of 1024) and counts K, M, G (powers of 1000).
    Percentages add up over threads and may exceed 100.

    On a terminal no row is wider than the terminal: columns narrow first
    (shorter titles), then the least telling ones go (EXE, VSZ, THR, FD,
    MINF/s, PREEMPT/s, PSS, USS, %GPU, PGIN/s,
    %USR, %SYS, WAKE/s, USER, AGE and POWER, the clock with RX/s and TX/s,
    %WAIT, READ/s and WRITE/s, RSS); PID, %CPU, the sort column and the name stay. A name that does
    not fit is cut and ends with '+'. JSON and CSV are never cut.

    A process that started within the interval shows its growth since it
    started. One that is new to the sample but older than the interval (or a
    pid reused by another process) shows "new" and no rates.

NAMES
    Names are bytes chosen by whoever named the executable. On the terminal,
    control bytes, DEL, bytes that are not valid UTF-8 and the bytes of C1 and
    bidirectional controls print as \xHH, and a backslash prints as \\.

EXPORTER
    --listen HOST:PORT
           Serve Prometheus metrics at http://HOST:PORT/metrics (text format
           0.0.4, or OpenMetrics 1.0.0 when the Accept header asks for it),
           taking a new sample when a scrape finds the last one older than
           the interval. Port 0 picks a free port; the address is printed.
           A request must arrive whole within 3 s; at most 32 connections,
           8 from one peer, the oldest waiting one giving way to a newcomer.
    --textfile PATH
           Write the same metrics to PATH every interval, atomically (a
           temporary file beside it, then a rename), for node exporter.
           With a count, write that many times and end (a cron job: "1").
    --group-by name|user|cgroup|pid
           What a series stands for (default name: the command name, as
           /proc/PID/comm holds it).
    --config FILE
           Name the groups by process-exporter's configuration (process_names
           with comm, exe and cmdline selectors and name templates); a
           process no rule matches goes to its parent's group, else to none.
    -n, --top N
           The N groups busiest on CPU get series of their own, the rest add
           up in groupname="other" (default 50; 0 gives every group its own).
    --drop-after SECONDS
           Forget a group that has had no process and no growth this long
           (default 600); if it comes back its counters start from zero.
    The exporter publishes every process: -u and -C are refused with it.

HISTORY
    -w, --write FILE
           Record every pass to FILE (appended; created when missing), print
           nothing. A second writer of one file is refused. With --listen or
           --textfile the exporter records each of its passes as it serves.
    --keep AGE|SIZE
           With -w: thin passes older than a day to 10 s, older than a week
           to 1 min (into FILE.thin), and drop what is older than AGE (7d,
           36h) or the oldest beyond SIZE (500M, 2G).
    -r, --read FILE
           Replay FILE through the reports above, with the owners and command
           lines recorded. The interval must be a multiple of the recorded
           one; without it every recorded pass is shown.
    -b, --begin TIME / -e, --end TIME
           The window: an ISO 8601 date-time (2024-03-01T03:12[:SS][Z]) or
           HH:MM[:SS] on the recording's first day.
    --openmetrics
           With -r: the recording as OpenMetrics text with the exporter's
           metric names and groups (--group-by, -n), timestamped, for
           promtool tsdb create-blocks-from openmetrics.

SIGNALS
    SIGINT, SIGTERM and SIGHUP end tavostat within one pass, however long the
    interval or the pass, with exit status 0. A second one ends it at once,
    by that signal.

EXIT STATUS
    0 at the end of count, after SIGINT/SIGTERM, or when every watched process
    has ended; 1 when sampling cannot start (no such process, a process that
    cannot be read) or output fails, a closed pipe included (then without a
    message); 2 on bad arguments.

SEE ALSO
    libtavosample(3)
)";
}

}  // namespace tavo::cli
