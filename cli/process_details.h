// What the records do not hold and some columns and filters need: the owner
// of a process, its command name and its command line, read from /proc
// beside the library.
// A pid can be reused between the library's read and these: the owner and
// command line are then the new process's, for one report.
#ifndef TAVO_CLI_PROCESS_DETAILS_H
#define TAVO_CLI_PROCESS_DETAILS_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "rates.h"

namespace tavo::cli {

// Command lines longer than this are cut.
inline constexpr size_t kMaxCommandBytes = 512;

class ProcessDetails {
 public:
  // `proc_root` is the /proc directory to read.
  explicit ProcessDetails(const char* proc_root = "/proc");
  ~ProcessDetails();
  ProcessDetails(const ProcessDetails&) = delete;
  ProcessDetails& operator=(const ProcessDetails&) = delete;

  // The effective uid, false when the process is gone or /proc cannot be read.
  bool uid_of(int32_t pid, uint32_t* uid) const;

  // The user name of `uid`, or its number when it has none; looked up once.
  std::string_view user_name(uint32_t uid);

  // The command line, arguments joined by spaces; empty for kernel threads,
  // zombies and processes one may not read. At most `out.size()` bytes.
  std::string_view command_line(int32_t pid, std::span<char> out) const;

  // The command name (/proc/<pid>/comm, what ps, top and pgrep show), at
  // most 15 bytes; empty when it cannot be read.
  std::string_view command_name(int32_t pid, std::span<char> out) const;

  // Fills the owner of every row, with `names` its command name, and with
  // `commands` the command line, into storage that lives until the next
  // call. `rows` are in pid order.
  void annotate(std::span<Row> rows, bool owner, bool commands, bool names = true);

  // A process's owner is read again after this many reports (and whenever
  // its row is a new process): a status file per process per report would
  // cost more than the library's whole pass.
  static constexpr uint32_t kOwnerRereadReports = 16;
  // The command name likewise, and at once when the executable's name
  // changed (an exec); a rename by prctl shows within this many reports.
  static constexpr uint32_t kNameRereadReports = 16;

 private:
  struct UserEntry {
    uint32_t uid;
    std::array<char, 64> name;
    size_t len;
  };
  struct OwnerEntry {
    int32_t pid;
    uint32_t uid;
    bool known;
    uint32_t reports;  // since it was read
  };
  struct NameEntry {
    int32_t pid;
    uint64_t exe_hash;  // of the executable's name it was read beside
    std::array<char, 16> comm;
    uint8_t len;
    uint32_t reports;  // since it was read
  };
  // Bytes of /proc/<pid>/<file> read into `out`; 0 when it cannot be read.
  size_t read_pid_file(int32_t pid, const char* file, std::span<char> out) const;
  void owners_of(std::span<Row> rows);
  void names_of(std::span<Row> rows);

  int proc_fd_ = -1;
  std::vector<UserEntry> users_;  // few: one per owner seen
  std::vector<OwnerEntry> owners_, owners_next_;  // in pid order, of the last report
  std::vector<NameEntry> names_, names_next_;     // likewise
  std::vector<std::array<char, kMaxCommandBytes>> commands_;
};

}  // namespace tavo::cli

#endif
