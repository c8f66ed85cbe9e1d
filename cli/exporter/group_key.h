// What a process is grouped by, and how its group's name is found.
#ifndef TAVO_CLI_EXPORTER_GROUP_KEY_H
#define TAVO_CLI_EXPORTER_GROUP_KEY_H

#include <cstdint>
#include <string>
#include <string_view>

#include "exporter/name_rules.h"
#include "tavosample.h"

namespace tavo::cli::exporter {

enum class GroupBy { name, user, cgroup, pid };

// "name", "user", "cgroup", "pid"; false for anything else.
bool parse_group_by(std::string_view word, GroupBy* out);

// The group a process falls into when its attributes cannot be read (it
// exited first, or its pid already names another process).
inline constexpr std::string_view kUnknownGroup = "unknown";

// The group of pid 0, the kernel's own time, under every grouping. A process
// whose group would read the same is written with its first byte escaped
// (\x6b...), which no other name can give, so no process joins it.
inline constexpr std::string_view kKernelGroup = "kernel_task";

// What a resolver found: a group in `out`, or no rule's match, in which case
// the process goes where its parent went (process-exporter's children rule).
struct GroupFound {
  bool matched = true;
  int32_t parent = 0;  // when not matched; 0 when unknown
};

// Finds the group name of a process instance. `start_ns` is the instance's
// start on CLOCK_BOOTTIME as the pass saw it, within `slack_ns`: an
// implementation that reads the live system must check that the pid still
// names that instance. The result is text safe to publish: valid UTF-8 in
// which different inputs stay different.
class GroupResolver {
 public:
  virtual ~GroupResolver() = default;
  virtual GroupFound group_of(const tavo_task_sample& record, uint64_t start_ns,
                              uint64_t slack_ns, GroupBy by, std::string& out) = 0;
};

// Bytes as the terminal shows them (controls and invalid UTF-8 as \xHH, a
// backslash doubled), so that any bytes make a distinct, valid label value.
void append_safe_text(std::string& out, std::string_view bytes);

// Reads /proc/<pid> for everything but the pid: the command name (stat) for
// the name, or with `rules` what they look at (stat, cmdline, the effective
// uid); the owner for the user, the cgroup file for the cgroup. A process
// that cannot be read, or whose pid names another instance by then, is
// "unknown", and under rules in no group. `rules` must outlive this.
class ProcGroupResolver final : public GroupResolver {
 public:
  explicit ProcGroupResolver(std::string proc_root = "/proc", NameRules* rules = nullptr);
  GroupFound group_of(const tavo_task_sample& record, uint64_t start_ns, uint64_t slack_ns,
                      GroupBy by, std::string& out) override;

 private:
  GroupFound by_rules(int dir, std::string_view comm, int32_t ppid, uint64_t ticks,
                      const tavo_task_sample& record, std::string& out);

  std::string proc_root_;
  NameRules* rules_;
  long ticks_per_s_;
  int64_t boot_s_ = 0;  // btime of <proc_root>/stat, for start times
  std::string argv_;    // a command line, reused
  std::string user_;
};

}  // namespace tavo::cli::exporter

#endif
