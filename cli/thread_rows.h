// -t and the live screen's thread view: a row per thread of each process
// row, from /proc/PID/task/TID (stat, schedstat, status, io), with the rates
// a thread has of its own. Traffic, energy and GPU time are the process's
// only: those cells are unknown on a thread row.
#ifndef TAVO_CLI_THREAD_ROWS_H
#define TAVO_CLI_THREAD_ROWS_H

#include <cstdint>
#include <span>
#include <vector>

#include "rates.h"
#include "tavosample.h"

namespace tavo::cli {

class ThreadRows {
 public:
  explicit ThreadRows(const char* proc_root = "/proc");
  ~ThreadRows();
  ThreadRows(const ThreadRows&) = delete;
  ThreadRows& operator=(const ThreadRows&) = delete;

  // Fills `out` with the threads of `processes`, each with its process's
  // owner and command line and the growth since the previous call over
  // `info`. A thread seen for the first time is "new" unless it started
  // within the interval. Names live until the next call. A process that is
  // gone or unreadable gives no rows.
  void expand(std::span<const Row> processes, const IntervalInfo& info, std::vector<Row>& out);

  // Reads the threads of every process of `first` as the previous call,
  // so that the first report has rates.
  void prime(const tavo_samples& first);

 private:
  bool read_thread(int32_t pid, int32_t tid, uint64_t now_ns, tavo_task_sample* rec) const;
  // The records of the threads of `pids` into now_ (owners: index of each).
  template <typename PidAt>
  void read_all(size_t count, PidAt pid_at);
  void keep_as_before();

  int proc_fd_ = -1;
  uint64_t tick_ns_;
  std::vector<tavo_task_sample> now_;     // this call's, in row order
  std::vector<tavo_task_sample> before_;  // the previous call's, in tid order
  std::vector<int32_t> tids_;
  std::vector<size_t> owner_;  // per record of now_: the index of its process
};

}  // namespace tavo::cli

#endif
